// The settings sent at registration are applied once through the same fold and save as Brennix's
// commands; a command's change reaches memory only after its save.

#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/daemon/command.hpp"
#include "core/json/parse.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/daemon/fold.hpp"
#include "core/state/session.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace fold = vurn_core::daemon::fold;
namespace d = vurn_core::state::desired;
namespace ss = vurn_core::state::session;
using vurn_core::log::Capture;
using vurn_core::log::Level;
constexpr d::ServingPorts kPorts{8100, 8003};

ss::Session session_with(std::optional<std::string> first_config) {
  ss::Session s;
  s.identity = {"d1", "key-secret", "https://api.test/api/v1", std::nullopt, std::nullopt};
  s.transport = {"zenoh", {"tcp/127.0.0.1:7447"}, "", ""};
  if (first_config) s.first_config = *vurn_core::json::parse(*first_config);
  return s;
}

std::vector<std::string> daemon_lines(const Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.target == "vurn_core::daemon") out.push_back(r.message);
  return out;
}

TEST(RegistrationSettings, AppliedOnceWhateverTheFoldSays) {
  struct Case {
    const char* what;
    std::optional<std::string> first_config;
    bool session_unwritable;
    std::optional<std::uint64_t> interval;  // of the result; none: no result
    std::vector<std::string> lines;
  };
  const std::string applied = "settings sent at registration applied";
  const std::string save_failed = "session save failed; the registration's settings apply again next time";
  const Case cases[] = {
      {"nothing waits", std::nullopt, false, std::nullopt, {}},
      {"accepted", R"({"telemetry":{"interval_seconds":60}})", false, 60, {applied}},
      {"routing refused, the rest applies", R"({"telemetry":{"interval_seconds":60},"routing_policy":{"x":1}})", false,
       60, {"the routing sent at registration was refused", applied}},
      {"refused by the fold", R"({"telemetry":{"interval_seconds":-5}})", false, std::nullopt,
       {"settings sent at registration not applied"}},
      {"session not writable", R"({"telemetry":{"interval_seconds":60}})", true, 60, {applied, save_failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(vurn_core::ensure_data_layout(dir.path()));
    auto session = session_with(c.first_config);
    ASSERT_TRUE(ss::write_session(session, dir.path()));
    if (c.session_unwritable) {
      fs::remove(ss::session_path(dir.path()));
      put(ss::session_path(dir.path()) / "in-the-way", "x");
    }
    Capture cap;
    auto result = fold::apply_registration_settings(dir.path(), session, d::DesiredState{}, kPorts);
    EXPECT_FALSE(session.first_config) << "taken out of the session held";
    EXPECT_EQ(daemon_lines(cap), c.lines);
    ASSERT_EQ(result.has_value(), c.interval.has_value());
    if (result) EXPECT_EQ(result->telemetry_interval_secs, c.interval);
    if (c.session_unwritable) continue;
    auto stored = ss::load_session(dir.path());
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE((*stored)->first_config) << "the session is written without the settings";
    if (c.first_config) {
      auto again = **stored;
      Capture quiet;
      EXPECT_FALSE(fold::apply_registration_settings(dir.path(), again, d::DesiredState{}, kPorts))
          << "applied once";
      EXPECT_TRUE(daemon_lines(quiet).empty());
    }
    if (c.first_config && c.first_config->find("-5") != std::string::npos) {
      const auto reasons = cap.at(Level::Warn, "settings sent at registration not applied");
      ASSERT_EQ(reasons.size(), 1u);
      ASSERT_NE(reasons[0].field("reason"), nullptr);
      EXPECT_EQ(*reasons[0].field("reason"),
                "invalid command: telemetry.interval_seconds must be a non-negative integer");
    }
  }
}

TEST(PersistDesiredState, NothingChangesUnlessTheFoldAndTheSaveSucceed) {
  TempDir dir;
  ASSERT_TRUE(vurn_core::ensure_data_layout(dir.path()));
  using vurn_core::daemon::command::BrennixCommand;
  d::DesiredState current;
  current.telemetry_interval_secs = 30;

  // A refused command: its text, no line, no write.
  {
    Capture cap;
    BrennixCommand::StopServing stop;
    stop.pipeline_id = "nope";
    auto r = fold::fold_and_save_desired_state(current, BrennixCommand{stop}, dir.path(), kPorts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid command: unknown pipeline nope");
    EXPECT_FALSE(fs::exists(d::desired_state_path(dir.path())));
    EXPECT_TRUE(daemon_lines(cap).empty());
  }
  // STATUS changes nothing and is saved all the same; a second command folds into the first's state.
  auto first =
      fold::fold_and_save_desired_state(current, BrennixCommand{BrennixCommand::Status{}}, dir.path(), kPorts);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->first, current);
  EXPECT_TRUE(fs::exists(d::desired_state_path(dir.path())));

  // A state folder that cannot be written: ERROR, the failure text, the caller's state untouched.
  fs::remove(d::desired_state_path(dir.path()));
  fs::create_directories(d::desired_state_path(dir.path()) / "in-the-way");
  Capture cap;
  auto r =
      fold::fold_and_save_desired_state(current, BrennixCommand{BrennixCommand::Status{}}, dir.path(), kPorts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("state persist failed: io: ", 0), 0u) << r.error().text();
  EXPECT_EQ(cap.count(Level::Error, "state persist failed"), 1u);
  EXPECT_EQ(current.telemetry_interval_secs, 30u);
}

}  // namespace
