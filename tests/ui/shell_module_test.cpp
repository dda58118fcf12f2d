// The shell module's loader: which environments name a display, and the reasons a module is not
// loaded (the agent then runs windowless, saying why).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/files.hpp"

#include "app/src/ui/shell_module.hpp"

namespace tessaryn::ui {
namespace {

TEST(ShellModule, ADisplayIsNamedByANonEmptyVariable) {
  struct Case {
    const char* x11;
    const char* wayland;
    bool named;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {"", "", false},         {":0", nullptr, true},
      {nullptr, "wayland-0", true}, {"", "wayland-0", true}, {":1", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_named(c.x11, c.wayland), c.named) << (c.x11 ? c.x11 : "-") << " " << (c.wayland ? c.wayland : "-");
  }
}

TEST(ShellModule, LoadFailuresSayWhy) {
  // The test programs carry no module.
  EXPECT_TRUE(built_in_shell_module().empty());
  auto none = load_shell_module(built_in_shell_module());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "this program was built without the desktop shell");
  auto garbage = load_shell_module("not a shared object, only text");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().text().find("/proc/self/fd/"), std::string::npos) << garbage.error();

  // A shared object loaded from memory, but without the shell's entry.
  Dl_info info{};
  double (*cosine)(double) = &std::cos;
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(cosine), &info), 0);
  const std::string bytes = vurn_test::slurp(info.dli_fname);
  ASSERT_FALSE(bytes.empty()) << info.dli_fname;
  auto other = load_shell_module(bytes);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "the module has no tessaryn_shell_run");
}

}  // namespace
}  // namespace tessaryn::ui
