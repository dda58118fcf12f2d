// The shell module's loader: which environments name a display, and the reasons a module is not
// loaded (the agent then runs windowless, saying why).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/built.hpp"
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

// Modules loaded one after the other from the same thread, whose in-memory files the system would
// give the same lowest free number: each is loaded as itself, not matched to the one before it
// (which had left the web part's entry unfound, and every window of the program unopened).
TEST(ShellModule, ModulesLoadedOneAfterTheOtherAreEachTheirOwn) {
  Dl_info info{};
  double (*cosine)(double) = &std::cos;
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(cosine), &info), 0);
  const std::string maths = vurn_test::slurp(info.dli_fname);
  const std::string gpu = vurn_test::slurp(vurn_test::built::fake_nvml());
  ASSERT_FALSE(maths.empty());
  ASSERT_FALSE(gpu.empty());
  auto first = load_module(maths, "first-module", "cos", false);
  ASSERT_TRUE(first) << first.error();
  auto second = load_module(gpu, "second-module", "nvmlInit_v2", false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*first)(0.0), 1.0);
  EXPECT_EQ(reinterpret_cast<int (*)()>(*second)(), 0);
}

}  // namespace
}  // namespace tessaryn::ui
