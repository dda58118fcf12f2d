// The page commands' table: every command found by its exact name, its arguments read in order
// with the bridge's texts for a missing key or a wrong type, bodies that never run on bad
// arguments, and the bubble's fit answered inside the call.

#include <set>
#include <thread>

#include "app/src/ui/acl.hpp"
#include "app/src/ui/commands/args.hpp"
#include "tests/ui/commands_harness.hpp"

namespace vurn_test {
namespace {

using ui::commands::ArgKind;

// A value of the wrong JSON type for each kind of argument.
std::string wrong_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "5";
    case ArgKind::Flag: return R"("true")";
    case ArgKind::Number: return R"("tall")";
    case ArgKind::Settings: return R"({"context":"big"})";
    case ArgKind::Lasts: return R"("Always")";
    case ArgKind::OptionalText: return "false";
  }
  return "null";
}

std::string good_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return R"("x")";
    case ArgKind::Flag: return "true";
    case ArgKind::Number: return "120";
    case ArgKind::Settings: return R"({"context":8192})";
    case ArgKind::Lasts: return R"("session")";
    case ArgKind::OptionalText: return "null";
  }
  return "null";
}

TEST(CommandTable, TheGrantedCommandsExactly) {
  std::set<std::string_view> table;
  for (const auto& c : ui::commands::command_table()) table.insert(c.name);
  const std::set<std::string_view> granted(ui::kPageCommands.begin(), ui::kPageCommands.end());
  EXPECT_EQ(table, granted);
  EXPECT_EQ(table.size(), 43u);
  for (const char* name : {"Status", "status ", " status", "guard_alerts", "stat", "open_control_routing_x", ""}) {
    EXPECT_EQ(ui::commands::find_command(name), nullptr) << name;
  }
  EXPECT_NE(ui::commands::find_command("status"), nullptr);
  EXPECT_NE(ui::commands::find_command("model_context_choices"), nullptr);  // the longest, 21
}

// Every command with arguments: each key missing in turn (the ones before it good), then each of
// the wrong type, all refused with the bridge's texts before the body runs.
TEST(CommandTable, MissingAndWrongArguments) {
  CommandHarness h;
  for (const auto& c : ui::commands::command_table()) {
    std::string before;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const auto& a = c.args[i];
      const std::string prefix = before.empty() ? "{" : "{" + before + ",";
      if (a.kind != ArgKind::OptionalText) {
        const std::string missing = before.empty() ? "{}" : "{" + before + "}";
        auto r = h.call(std::string(c.name), missing);
        EXPECT_EQ(CommandHarness::error_of(r),
                  "command " + std::string(c.name) + " missing required key " + std::string(a.key))
            << c.name;
      }
      auto r = h.call(std::string(c.name), prefix + "\"" + std::string(a.key) + "\":" + wrong_value(a.kind) + "}");
      const std::string expected = "invalid args `" + std::string(a.key) + "` for command `" + std::string(c.name) + "`: ";
      EXPECT_TRUE(CommandHarness::error_of(r).starts_with(expected)) << CommandHarness::error_of(r);
      EXPECT_GT(CommandHarness::error_of(r).size(), expected.size()) << c.name;
      if (!before.empty()) before += ",";
      before += "\"" + std::string(a.key) + "\":" + good_value(a.kind);
    }
  }
  EXPECT_EQ(h.agent.total(), 0u) << "a body ran on bad arguments";
  EXPECT_TRUE(h.windows->calls().empty());
}

TEST(CommandTable, ReaderMessages) {
  const auto* serving = ui::commands::find_command("set_serving");
  auto r = ui::commands::read_command_args(*serving, *vc::json::parse(R"({"pipelineId":"p","serve":"yes"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid args `serve` for command `set_serving`: invalid type: string \"yes\", expected a boolean");
  const auto* connect = ui::commands::find_command("prompt_connect");
  auto lasts = ui::commands::read_command_args(*connect, *vc::json::parse(R"({"lasts":"Always","dontAsk":true})"));
  ASSERT_FALSE(lasts);
  EXPECT_TRUE(lasts.error().text().starts_with("invalid args `lasts` for command `prompt_connect`: unknown variant `Always`"))
      << lasts.error().text();
  // A model of connect_tool missing or null is none; keys not read are ignored.
  const auto* tool = ui::commands::find_command("connect_tool");
  for (const char* args : {R"({"tool":"codex"})", R"({"tool":"codex","model":null,"extra":1})"}) {
    auto read = ui::commands::read_command_args(*tool, *vc::json::parse(args));
    ASSERT_TRUE(read) << args;
    EXPECT_EQ(read->text(0), "codex");
    EXPECT_EQ(read->optional_text(1), std::nullopt) << args;
  }
  auto named = ui::commands::read_command_args(*tool, *vc::json::parse(R"({"tool":"codex","model":"m"})"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->optional_text(1), std::optional<std::string>("m"));
  // Settings as the model settings read them.
  const auto* settings = ui::commands::find_command("set_model_settings");
  auto s = ui::commands::read_command_args(
      *settings, *vc::json::parse(R"({"pipelineId":"p","settings":{"context":4096,"keep_loaded":true}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings(1).context, std::optional<std::uint32_t>(4096));
  EXPECT_TRUE(s->settings(1).keep_loaded);
  EXPECT_FALSE(ui::commands::read_command_args(*settings, *vc::json::parse(R"({"pipelineId":"p","settings":[1,2,3,4]})")));
}

TEST(CommandDispatch, NamesAndTheBubble) {
  CommandHarness h;
  EXPECT_EQ(CommandHarness::error_of(h.call("Status")), "unknown command Status");
  EXPECT_EQ(CommandHarness::error_of(h.call("status ")), "unknown command status ");
  EXPECT_EQ(CommandHarness::error_of(h.call("guard_alerts")), "unknown command guard_alerts");
  EXPECT_TRUE(h.call("status"));
  // The fit is answered before dispatch returns, for the calling window.
  auto fit = h.start("bubble_fit", R"({"height":212.4})", "connect-prompt");
  EXPECT_TRUE(fit.answered());
  EXPECT_EQ(CommandHarness::json_of(fit.answer()), "null");
  EXPECT_EQ(h.windows->calls(), (std::vector<std::string>{"fit connect-prompt 212"}));
  auto bad = h.start("bubble_fit", R"({"height":"tall"})", "connect-prompt");
  EXPECT_TRUE(bad.answered());
  EXPECT_TRUE(CommandHarness::error_of(bad.answer()).starts_with("invalid args `height` for command `bubble_fit`: "));
}

// Several status calls at once, from several threads: each answered with a whole snapshot.
TEST(CommandDispatch, StatusCallsAtOnce) {
  CommandHarness h;
  auto snap = h.agent.current();
  snap.models = {model_view("a", true), model_view("b", false)};
  h.agent.publish(snap);
  std::vector<CommandHarness::Pending> pending;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto p = h.start("status");
        std::lock_guard lk(mu);
        pending.push_back(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string whole = vc::json::write_compact(vurn_core::status::to_json(snap));
  for (const auto& p : pending) {
    ASSERT_TRUE(eventually([&] { return p.answered(); }));
    EXPECT_EQ(CommandHarness::json_of(p.answer()), whole);
  }
}

}  // namespace
}  // namespace vurn_test
