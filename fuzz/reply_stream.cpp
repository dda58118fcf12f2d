// What a destination's event stream does to the serving proxy's reply watchers: the stall watch
// over the stream cut into two frames anywhere, and the output tests over the whole text. Output
// is always progress; a watch never arms before it had data; the usage meter counts the same
// tokens whatever the cut.
#include "fuzz/fuzz.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/meter.hpp"
#include "core/serve/stall.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace serve = vurn_core::serve;
  const std::string_view input = vurn_fuzz::text(data, size);
  const std::size_t cut = size ? data[0] % (size + 1) : 0;

  if (serve::sse_shows_output(input) && !serve::sse_line_shows_progress(input)) {
    vurn_fuzz::fault("output that is not progress", input);
  }
  vurn_core::runtime::ManualClock clock;
  serve::StallWatch watch({}, clock);
  watch.frame(input.substr(0, cut));
  if (cut == 0 && watch.deadline()) vurn_fuzz::fault("armed without data", input);
  watch.frame(input.substr(cut));

  for (bool stream : {true, false}) {
    serve::MeteredBody whole({"m", {}, 0, stream}, "local", {}, clock.now(), clock);
    serve::MeteredBody parts({"m", {}, 0, stream}, "local", {}, clock.now(), clock);
    whole.chunk(input);
    parts.chunk(input.substr(0, cut));
    parts.chunk(input.substr(cut));
    const auto a = whole.record();
    const auto b = parts.record();
    if (a.prompt_tokens != b.prompt_tokens || a.completion_tokens != b.completion_tokens ||
        a.token_source != b.token_source) {
      vurn_fuzz::fault("the cut changed the metered tokens", input);
    }
  }
  return 0;
}
