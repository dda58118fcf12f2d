#include "tests/support/fake_llama_server.hpp"

#include <fstream>
#include <sstream>

namespace vurn_test {

namespace {

// The text as one single-quoted shell word.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string fake_llama_server_script(const FakeListing& l) {
  std::ostringstream s;
  s << "#!/bin/sh\nPATH=/usr/bin:/bin\n";
  if (l.runs_file) s << "printf '%s\\n' \"$LD_LIBRARY_PATH\" >> " << quoted(l.runs_file->string()) << "\n";
  s << "if [ \"$1\" != \"--list-devices\" ] || [ $# -ne 1 ]; then echo 'error: unknown arguments' >&2; exit 2; fi\n";
  s << "printf '%s' " << quoted(l.out) << "\n";
  s << "printf '%s' " << quoted(l.err) << " >&2\n";
  if (l.hang) s << "sleep 60\n";
  if (l.signal) s << "kill -" << l.signal << " $$\n";
  s << "exit " << l.exit_code << "\n";
  return s.str();
}

void install_fake_llama_server(const std::filesystem::path& dir, const FakeListing& listing) {
  std::filesystem::create_directories(dir);
  const auto path = dir / "llama-server";
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << fake_llama_server_script(listing); }
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::size_t fake_llama_server_runs(const std::filesystem::path& runs_file) {
  std::ifstream in(runs_file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace vurn_test
