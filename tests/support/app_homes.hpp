#pragma once

// The coding apps' folders of a test program: HOME, XDG_CONFIG_HOME, CODEX_HOME and
// CLAUDE_CONFIG_DIR point into a folder of the program's own before any test runs, and the real
// home's `.claude`, `.codex` and `.config/opencode` are compared before and after: a test that
// touched them fails. A program registers it once:
//
//   static auto* const homes = ::testing::AddGlobalTestEnvironment(new vurn_test::AppHomes);

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

namespace vurn_test {

class AppHomes : public ::testing::Environment {
 public:
  // The real home's apps' folders: each entry's path with its kind, size and modification time.
  using Fingerprint = std::map<std::string, std::string>;

  void SetUp() override {
    real_home_ = home_of_user();
    before_ = fingerprint(real_home_);
    root_ = std::make_unique<TempDir>();
    const auto home = root_->path() / "home";
    std::filesystem::create_directories(home / ".config");
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home.string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home / ".config").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("CODEX_HOME", (home / ".codex").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("CLAUDE_CONFIG_DIR", (home / ".claude").string()));
  }

  void TearDown() override {
    env_.clear();
    root_.reset();
    EXPECT_EQ(fingerprint(real_home_), before_)
        << "the real home's .claude, .codex or .config/opencode changed during the run";
  }

  // The home folder the tests use.
  static std::filesystem::path test_home() { return std::filesystem::path(std::getenv("HOME")); }

  // The home the program started with.
  static std::optional<std::filesystem::path> real_home() { return real_home_; }

  static std::optional<std::filesystem::path> home_of_user() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
  }

  static Fingerprint fingerprint(const std::optional<std::filesystem::path>& home) {
    Fingerprint out;
    if (!home) return out;
    for (const char* part : {".claude", ".codex", ".config/opencode"}) {
      const auto top = *home / part;
      out[top.string()] = describe(top);
      std::error_code ec;
      std::filesystem::recursive_directory_iterator it(top, std::filesystem::directory_options::skip_permission_denied,
                                                       ec);
      for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        out[it->path().string()] = describe(it->path());
      }
    }
    return out;
  }

 private:
  static std::string describe(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "absent";
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
  }

  static inline std::optional<std::filesystem::path> real_home_;
  Fingerprint before_;
  std::unique_ptr<TempDir> root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace vurn_test
