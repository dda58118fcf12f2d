#include "tests/desktop/web_processes.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vurn_test {

namespace {

std::string parent_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold spaces: the fields after it are read from its end.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return "";
  std::istringstream rest(line.substr(close + 2));
  std::string state, ppid;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

std::size_t web_processes_of(pid_t pid) {
  namespace fs = std::filesystem;
  const std::string top = std::to_string(pid);
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("WebKit")) continue;
    for (std::string up = parent_of(id); !up.empty() && up != "0" && up != "1"; up = parent_of(up)) {
      if (up == top) {
        ++n;
        break;
      }
    }
  }
  return n;
}

}  // namespace vurn_test
