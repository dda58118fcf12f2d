#include "tests/support/fake_engines.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include "core/runtime/child.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"

namespace vurn_test {

namespace fs = std::filesystem;

fs::path fake_engine_program() { return vurn_test::built::fake_engine(); }

void install_fake_engine(const fs::path& path, const std::string& modes) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_hard_link(fake_engine_program(), path, ec);
  if (ec) fs::copy_file(fake_engine_program(), path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms(0755), ec);
  fs::path mode = path;
  mode += ".mode";
  if (modes.empty()) {
    fs::remove(mode, ec);
  } else {
    std::ofstream(mode) << modes << "\n";
  }
}

std::vector<std::string> fake_engine_runs(const fs::path& path) {
  fs::path runs = path;
  runs += ".runs";
  std::ifstream in(runs);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<pid_t> fake_engine_pids(const fs::path& path) {
  std::vector<pid_t> out;
  for (const auto& line : fake_engine_runs(path)) out.push_back(static_cast<pid_t>(std::stol(line)));
  return out;
}

bool process_alive(pid_t pid) { return !vurn_core::runtime::process_gone(pid); }

void open_listen_gate(const fs::path& path) {
  fs::path gate = path;
  gate += ".listen";
  std::ofstream out(gate);
}

void open_stream_gate(const fs::path& path) {
  fs::path gate = path;
  gate += ".go";
  std::ofstream out(gate);
}

bool wait_for_runs(const fs::path& path, std::size_t n, int limit_ms) {
  return eventually([&] { return fake_engine_runs(path).size() >= n; }, std::chrono::milliseconds(limit_ms));
}

}  // namespace vurn_test
