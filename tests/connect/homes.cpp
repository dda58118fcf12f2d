// Every test of this program runs with the coding apps' folders in a folder of its own; the real
// home's app folders are checked unchanged after each run.

#include <gtest/gtest.h>

#include "tests/support/app_homes.hpp"

namespace {

[[maybe_unused]] auto* const homes = ::testing::AddGlobalTestEnvironment(new vurn_test::AppHomes);

TEST(AppHomes, TheAppsFoldersPointIntoTheTestsOwnHome) {
  const auto home = vurn_test::AppHomes::test_home();
  EXPECT_NE(vurn_test::AppHomes::test_home(), vurn_test::AppHomes::real_home().value_or(""));
  for (const char* var : {"XDG_CONFIG_HOME", "CODEX_HOME", "CLAUDE_CONFIG_DIR"}) {
    const char* value = std::getenv(var);
    ASSERT_NE(value, nullptr) << var;
    EXPECT_EQ(std::string(value).rfind(home.string(), 0), 0u) << var << " is " << value;
  }
}

}  // namespace
