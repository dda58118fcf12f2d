// The command line over arbitrary argument vectors (the input split at NUL bytes): it gives a
// command line, or ends with help or the version on standard output (0) or a usage error on
// standard error (2), and nothing else.
#include "fuzz/fuzz.hpp"
#include "app/src/cli.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = vurn_fuzz::text(data, size);
  while (!rest.empty() && args.size() < 64) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  auto parsed = tessaryn::parse_args(args);
  if (auto* exit = std::get_if<tessaryn::CliExit>(&parsed)) {
    if (exit->code == 0 && (exit->out.empty() || !exit->err.empty())) vurn_fuzz::fault("help or version not on standard output");
    if (exit->code == 2 && (exit->err.empty() || !exit->out.empty())) vurn_fuzz::fault("a usage error not on standard error");
    if (exit->code != 0 && exit->code != 2) vurn_fuzz::fault("an exit code other than 0 or 2");
  }
  return 0;
}
