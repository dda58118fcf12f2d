// What a destination's event stream does to the serving proxy's reply watchers: the stall watch
// over the stream cut into two frames anywhere, and the output tests over the whole text. Output
// is always progress; a watch never arms before it had data.
#include "fuzz/fuzz.hpp"
#include "vurn_core/runtime/clock.hpp"
#include "vurn_core/serve/stall.hpp"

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
  return 0;
}
