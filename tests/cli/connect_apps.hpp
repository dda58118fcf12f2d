#pragma once

// The runner of `connect`, `disconnect` and `finish-disconnects` over the coding apps' stand-in
// programs (a PATH, a home folder and a host root of their own) and a data root, with what the
// tests of these commands share: the fixtures' texts, Codex's built-in list, the offered model.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/runner.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/procs.hpp"
#include "core/connect/records.hpp"
#include "core/connect/user_apps.hpp"
#include "core/foundation/hash.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/cli/harness.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_apps.hpp"
#include "tests/support/kill_at.hpp"
#include "tests/support/scoped_env.hpp"

namespace vurn_test {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;

inline std::string golden(const std::string& app, const std::string& name, const fs::path& home) {
  std::string text = slurp(fs::path(vurn_test::built::test_source_dir()) / "fixtures" / "apps" / app / name);
  for (auto at = text.find("@HOME@"); at != std::string::npos;
       at = text.find("@HOME@", at + home.string().size())) {
    text.replace(at, 6, home.string());
  }
  return text;
}

// The runner over a data root and the stand-in apps, on the real clock: the apps' programs run as
// children, which a manual clock would hold.
struct Apps {
  TempDir dir;
  FakeApps apps;
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  std::ostringstream out;
  std::ostringstream err;
  tessaryn::CliContext ctx{dir.path(), out, err, rt::Clock::system()};
  std::optional<ScriptedAgent> agent;
  ScopedEnv serve_port{"TESSARYN_SERVE_PORT", std::nullopt};

  Apps() {
    ctx.dirs = apps.dirs();
    // The Claude gateway's port (8120, which the fixtures name) as the running agent's gateway
    // holds it: no test binds that port.
    ctx.port_holders = [](std::uint16_t port) {
      if (port != 8120) return vurn_core::facts::loopback_port_holders(port);
      return vurn_core::facts::PortHolders({vurn_core::facts::PortListener{::geteuid(), 1, false}}, ::geteuid());
    };
    apps.opencode_answers("opencode v1.4.2");
    apps.claude_answers("[]");
    apps.codex_answers("{\"models\": []}", false);
  }
  fs::path home() const { return apps.home(); }
  fs::path connect_dir() const { return cn::connect_state_dir(dir.path()); }
  fs::path opencode_config() const { return home() / ".config" / "opencode" / "opencode.json"; }
  fs::path codex_config() const { return home() / ".codex" / "config.toml"; }
  fs::path codex_catalog() const { return home() / ".codex" / "tessaryn-models.json"; }

  // The agent's own registry over the stand-in apps, as its shutdown uses it.
  cn::Registry registry() {
    cn::AppsSetup setup;
    setup.dirs = ctx.dirs;
    setup.api_base = "http://127.0.0.1:8100";
    setup.gateway_port = 8120;
    setup.connect_dir = connect_dir();
    return cn::apps_registry(setup, inspector, ctx.clock, *ctx.connect);
  }
  // A connect (or, with `connect` false, a disconnect) of `app` run in a program of its own that the
  // kill library ends at its nth file operation: this process has a runtime's and the clock's
  // threads, which a forked child must not run beside.
  vurn_test::kill_at::Ending connect_cut_at(std::uint64_t n, const std::string& app, const cn::OfferedModel& model,
                                            bool connect = true);
  // What a stopping agent does: every connected app put back and listed to be ticked again.
  void untick_for_shutdown() {
    cn::UntickedFolders unticked;
    auto done = cn::untick_apps_for_shutdown({}, registry(), connect_dir(), unticked);
    ASSERT_TRUE(done) << done.error().text();
  }
  // The change records the last command sent to the agent, as "<app> <step>" lines.
  std::vector<std::string> sent_changes() {
    std::vector<std::string> out;
    for (const auto& r : agent->received()) {
      const auto* changes = std::get_if<tessaryn::Request::AppChanges>(&r.value);
      if (!changes) continue;
      out.clear();
      for (const auto& c : changes->reports) {
        const auto* resolved = std::get_if<vurn_core::status::ipc::Report::Resolved>(&c.step);
        out.push_back(c.app + " " + vurn_core::status::ipc::change_action_word(c.action) + " " +
                      (resolved ? vurn_core::status::ipc::change_outcome_word(resolved->outcome) : "requested"));
      }
    }
    return out;
  }
  cn::ProcessInspector inspector{apps.dirs().host_root, rt::Clock::system()};

  // An agent serving one language model on port 8100.
  ScriptedAgent& serving() {
    auto& a = agent.emplace(dir.path());
    a.on(tessaryn::Request{tessaryn::Request::Status{}},
         ScriptedAgent::answer(tessaryn::Reply{serving_language_model()}));
    return a;
  }

  tessaryn::CommandResult run(tessaryn::CliCommand c) {
    out.str("");
    err.str("");
    return rt::block_on(runtime, tessaryn::run_cli_command(std::move(c), ctx));
  }
  tessaryn::CommandResult connect(std::string tool, std::optional<fs::path> project = std::nullopt) {
    tessaryn::CliCommand::Connect c;
    c.tool = std::move(tool);
    c.project = std::move(project);
    return run(tessaryn::CliCommand{c});
  }
  tessaryn::CommandResult list() {
    tessaryn::CliCommand::Connect c;
    c.list = true;
    return run(tessaryn::CliCommand{c});
  }
  tessaryn::CommandResult disconnect(std::optional<std::string> tool,
                                     std::optional<fs::path> project = std::nullopt) {
    tessaryn::CliCommand::Disconnect d;
    d.all = !tool;
    d.tool = std::move(tool);
    d.project = std::move(project);
    return run(tessaryn::CliCommand{d});
  }
};

// An offered model as words and back: its name, context ("" for none) and tools ("", "0", "1").
inline std::vector<std::string> model_words(const cn::OfferedModel& m) {
  return {m.name, m.context ? std::to_string(*m.context) : "", m.tools ? (*m.tools ? "1" : "0") : ""};
}
inline cn::OfferedModel model_of_words(const std::string& name, const std::string& context,
                                       const std::string& tools) {
  cn::OfferedModel m;
  m.name = name;
  if (!context.empty()) m.context = static_cast<std::uint32_t>(std::stoul(context));
  if (!tools.empty()) m.tools = tools == "1";
  return m;
}

// The change of Apps::connect_cut_at in its own program, over what the words name: "connect" or
// "disconnect", the app, the data root, the home, PATH and host root (all FakeApps::dirs() sets),
// and the model's words.
inline const vurn_test::kill_at::CutChange kAppsChange("apps", [](const std::vector<std::string>& w) {
  if (w.size() != 9) return false;
  rt::Clock& clock = rt::Clock::system();
  cn::EngineState state{clock};
  cn::AppsSetup setup;
  setup.dirs.home = w[3];
  setup.dirs.search_path = w[4];
  setup.dirs.host_root = w[5];
  setup.api_base = "http://127.0.0.1:8100";
  setup.gateway_port = 8120;
  setup.connect_dir = cn::connect_state_dir(w[2]);
  cn::ProcessInspector inspector{setup.dirs.host_root, clock};
  const auto apps = cn::apps_registry(setup, inspector, clock, state);
  const auto* app = apps.find(w[1]);
  if (app == nullptr) return false;
  if (w[0] == "disconnect")
    return cn::run_disconnect({}, *app, setup.connect_dir, state.used, std::nullopt, false).has_value();
  return cn::connect_app({}, *app, setup.connect_dir, state.used, {model_of_words(w[6], w[7], w[8])}, {})
      .has_value();
});

inline vurn_test::kill_at::Ending Apps::connect_cut_at(std::uint64_t n, const std::string& app,
                                                       const cn::OfferedModel& model, bool connect) {
  auto words = model_words(model);
  EXPECT_EQ(model_of_words(words[0], words[1], words[2]), model) << "the words carry all of the model";
  words.insert(words.begin(),
               {connect ? "connect" : "disconnect", app, dir.path().string(), ctx.dirs.home->string(),
                ctx.dirs.search_path.value_or(""), ctx.dirs.host_root.string()});
  return kAppsChange.cut_at(n, words);
}

inline std::string error_of(const tessaryn::CommandResult& r) { return CliHarness::error_of(r); }

// Codex's built-in list with one entry the catalog can be made from.
inline std::string apps_test_bundled() {
  return R"({"models": [{"slug": "gpt-5", "visibility": "list", "priority": 5, "base_instructions": "Be helpful.",
    "experimental_supported_tools": []}]})";
}

// The model the kill tests' connects point an app at.
inline cn::OfferedModel coder_model() {
  cn::OfferedModel model;
  model.name = "qwen3-coder";
  model.context = 131072;
  model.tools = true;
  return model;
}

// A config.toml of many tables, past the size whose texts are kept beside the record.
inline std::string large_codex_config() {
  std::string text = "# my settings\nmodel = \"gpt-5\"\napproval_policy = \"on-request\"\n";
  for (int i = 0; text.size() < 3 * cn::kKeptTextMinBytes; ++i) {
    const std::string n = std::to_string(i);
    text.append("\n[profiles.p").append(n).append("]  # project ").append(n).append("\nmodel = \"model-");
    text.append(n).append("\"\ntools.web_search = true\n");
  }
  return text;
}

inline std::string kept_name(const std::string& text) { return vurn_core::sha256_hex(text) + ".text"; }

}  // namespace vurn_test
