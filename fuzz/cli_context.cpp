// `models set --context`: any text gives "auto", a token count from 1024 to 1048576, or one of
// the two refusals naming the trimmed text.
#include "fuzz/fuzz.hpp"
#include "app/src/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vurn_fuzz::text(data, size);
  auto choice = tessaryn::parse_context_choice(text);
  if (auto* c = std::get_if<tessaryn::ContextChoice>(&choice)) {
    if (c->tokens && (*c->tokens < 1024 || *c->tokens > 1048576)) vurn_fuzz::fault("a context outside 1K to 1024K", text);
    return 0;
  }
  const auto& why = std::get<std::string>(choice);
  if (why.rfind("not a context size", 0) != 0 && why.find(" is outside 1K to 1024K") == std::string::npos) {
    vurn_fuzz::fault("a refusal of another kind", why);
  }
  return 0;
}
