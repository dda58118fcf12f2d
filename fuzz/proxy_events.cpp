// What the model-swapping proxy sends the agent: its event stream, cut into chunks anywhere, and
// its model list. Every line ending in a line feed comes out once, in order, whatever the cut;
// a batch holds only known states; tool support is reported only for the models asked about.
#include <algorithm>

#include "fuzz/fuzz.hpp"
#include "core/engines/llm/config.hpp"
#include "core/engines/llm/watch.hpp"
#include "core/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace w = vurn_core::engines::llm::watch;
  const std::string_view input = vurn_fuzz::text(data, size);
  const std::size_t cut = size ? data[0] % (size + 1) : 0;

  w::LineBuffer whole;
  w::LineBuffer parts;
  auto a = whole.push(input);
  auto b = parts.push(input.substr(0, cut));
  auto rest = parts.push(input.substr(cut));
  b.insert(b.end(), rest.begin(), rest.end());
  const auto feeds = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
  if (a.size() != feeds || b.size() != feeds) vurn_fuzz::fault("a line was lost or made up", input);
  for (const auto& line : a) {
    if (line.find('\n') != std::string::npos) vurn_fuzz::fault("a line holds a line feed", line);
    if (auto batch = w::parse_event_line(line)) {
      for (const auto& [alias, state] : *batch)
        if (static_cast<int>(state) > 3) vurn_fuzz::fault("a state the agent does not know", line);
    }
  }

  const std::vector<std::string> ready = {"a", "b"};
  if (auto tools = w::parse_model_tools(input, ready))
    for (const auto& [alias, t] : *tools)
      if (alias != "a" && alias != "b") vurn_fuzz::fault("tool support for a model not asked about", input);

  if (auto member = vurn_core::json::parse(input)) (void)vurn_core::engines::llm::config::proxy_port(*member);
  return 0;
}
