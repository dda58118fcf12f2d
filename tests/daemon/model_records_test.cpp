/*
 * Loads the runtime records from a temporary data root twice, before and after the test saves any,
 * and compares what comes back.
 */
#include "core/daemon/run_daemon.hpp"

#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/foundation/root.hpp"

namespace {

using namespace vurn_core::daemon;
using vurn_core::lifecycle::model_runtime::LoadTimes;
using vurn_core::lifecycle::model_runtime::save_load_times;

TEST(RuntimeRecords, StartUpReadsNamesSettingsAndLoadTimes) {
  vurn_test::TempDir dir;
  ASSERT_TRUE(vurn_core::ensure_data_layout(dir.path()));
  // Nothing has been saved yet: a fresh layout must load as empty maps.
  auto empty = load_runtime_records(dir.path());
  EXPECT_TRUE(empty.model_names.empty());
  EXPECT_TRUE(empty.model_settings.empty());
  EXPECT_TRUE(empty.load_times.empty());
  save_load_times(dir.path(), {{"chat", 2.0}});
  // Written as raw JSON, so this pins the file's path and its id-to-name shape; the load times
  // above go through their own writer, so only their round trip is checked.
  vurn_test::put(dir.path() / "state" / "model-names.json", R"({"m1":"Model One"})");
  auto got = load_runtime_records(dir.path());
  EXPECT_EQ(got.model_names, (std::map<std::string, std::string>{{"m1", "Model One"}}));
  EXPECT_EQ(got.load_times, (LoadTimes{{"chat", 2.0}}));
}

}  // namespace
