// The pages' tests feed the pages status snapshots from JSON files; each must be one the agent's
// own reader takes, so that the fixtures can't drift from what the agent sends.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/status/json.hpp"
#include "tests/support/built.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_core::status;

TEST(PageFixtures, EveryStatusFixtureReadsAsASnapshot) {
  const fs::path dir =
      fs::path(vurn_test::built::test_source_dir()) / ".." / "app" / "web" / "tests" / "fixtures" / "status";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int read = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto snapshot = read_status_snapshot(text.str());
    ASSERT_TRUE(snapshot) << entry.path().filename() << ": " << snapshot.error().text();
    // The fixture is what the agent itself would send for that snapshot, member for member: no
    // member the reader skips, none the agent would leave out or add.
    auto parsed = vurn_core::json::parse(text.str());
    ASSERT_TRUE(parsed) << entry.path().filename();
    EXPECT_EQ(vurn_core::json::write_pretty(vurn_core::json::plain(*parsed)), to_pretty_json(*snapshot))
        << entry.path().filename();
    ++read;
  }
  EXPECT_GE(read, 5);
}

}  // namespace
