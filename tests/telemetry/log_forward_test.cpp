#include "core/telemetry/log_forward.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/telemetry/health.hpp"

namespace {

using namespace vurn_core::telemetry::log_forward;
namespace vlog = vurn_core::log;
namespace health = vurn_core::telemetry::health;

TEST(LogForward, TargetsCategoriesAndSecretNames) {
  struct Target {
    std::string target;
    vlog::Level level;
    bool own;
  };
  const std::vector<Target> targets = {
      {"vurn_core::daemon", vlog::Level::Info, true},   {"vurn_core::daemon", vlog::Level::Debug, false},
      {"vurn_core::requests", vlog::Level::Warn, false}, {"vurn_core::requests::x", vlog::Level::Info, true},
      {"vurn_core", vlog::Level::Error, true},           {"vurn", vlog::Level::Warn, true},
      {"vurn::x", vlog::Level::Info, true},              {"vurnish", vlog::Level::Info, false},
      {"tessaryn::ui", vlog::Level::Warn, false},        {"vurn_core_x", vlog::Level::Info, false}};
  for (const auto& t : targets) EXPECT_EQ(is_own_log_target(t.target, t.level), t.own) << t.target;

  const std::vector<std::pair<std::string, std::string>> categories = {
      {"vurn_core::onboard::poll", "authentication"}, {"vurn_core::update", "deployment"},
      {"vurn_core::daemon::reconciler", "deployment"}, {"vurn_core::daemon::metrics", "execution"},
      {"vurn_core::state::desired", "configuration"},  {"vurn_core::engines::llm", "execution"},
      {"vurn_core::transport::zenoh", "health"},       {"vurn_core::telemetry::health", "system"}};
  for (const auto& [target, want] : categories) EXPECT_EQ(log_category_for_target(target), want) << target;

  const std::vector<std::pair<std::string, bool>> names = {
      {"token", true},        {"refresh_token", true}, {"tokens", false},   {"Api_Key", true},
      {"credentials", true},  {"device_code", true},   {"user", false},     {"bearer_hint", true},
      {"tokenizer", false},   {"DB_PASSWORD", true},   {"keyword", false}};
  for (const auto& [name, want] : names) EXPECT_EQ(is_secret_field_name(name), want) << name;
}

TEST(LogForward, EventLineQuotesTextsAndHidesSecretFields) {
  vlog::Record r;
  r.message = "provider call";
  r.fields = {{"api_key", "sk-1"}, {"user", "a \"b\"\n"}, {"attempts", "2"}, {"error", "timed out"}, {"path", "/x y"}};
  r.field_kinds = {vlog::Field::Type::Text, vlog::Field::Type::Text, vlog::Field::Type::Unsigned,
                   vlog::Field::Type::Error, vlog::Field::Type::Path};
  EXPECT_EQ(log_event_line(r), R"(provider call api_key=*** user="a \"b\"\n" attempts=2 error=timed out path=/x y)");
  r.fields.push_back({"message", "replaced"});
  r.field_kinds.push_back(vlog::Field::Type::Text);
  EXPECT_EQ(log_event_line(r), "replaced");
}

TEST(LogForward, OwnEventsReachTheChannelMaskedAndWarningsBecomeProblems) {
  // As the agent sets it up (no record is made of the lines it does not forward), and plain.
  for (const bool filtered : {true, false}) {
    SCOPED_TRACE(filtered ? "filtered" : "plain");
    vurn_core::runtime::ManualClock clock;
    auto forwarder = std::make_shared<LogForwarder>(clock);
    auto rx = open_log_record_channel(*forwarder);
    ASSERT_TRUE(rx.has_value());
    EXPECT_FALSE(open_log_record_channel(*forwarder).has_value());
    vlog::set_level(vlog::Level::Info);
    if (filtered) {
      vlog::set_observer(log_forwarding_observer(forwarder), &is_own_log_target);
    } else {
      vlog::set_observer(log_forwarding_observer(forwarder));
    }

    LOG_INFO("vurn_core::daemon", "daemon started", {"url", "https://u:p@h/x"});
    LOG_WARN("vurn_core::requests", "request failed");
    LOG_WARN("tessaryn::ui", "window gone");
    LOG_WARN("vurn_core::transport::zenoh", "zenoh connect failed; will retry", {"password", "pw"});
    LOG_DEBUG("vurn_core::daemon", "detail");

    auto first = rx->try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (ForwardedLog{R"(daemon started url="https://***@h/x")", "info", "execution"}));
    auto second = rx->try_recv();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, (ForwardedLog{"zenoh connect failed; will retry password=***", "warning", "health"}));
    EXPECT_FALSE(rx->try_recv().has_value());
    const auto problems = health::recent_problems(forwarder->problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, "zenoh connect failed; will retry password=***");

    // A full channel drops records; logging goes on.
    for (std::size_t i = 0; i < kLogChannelCapacity + 5; ++i) LOG_INFO("vurn_core::daemon", "tick", {"n", i});
    std::size_t got = 0;
    while (rx->try_recv()) ++got;
    EXPECT_EQ(got, kLogChannelCapacity);

    vlog::set_observer({});
  }
}

}  // namespace
