// Codex's model notes, template choice, catalog proof and removal and its processes; OpenCode's
// version words, companion file, tool-call carry-over, reopen check and refusals.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/connect/app_text.hpp"
#include "core/connect/apply.hpp"
#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/apps/opencode/opencode.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/journal.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/log.hpp"
#include "core/json/parse.hpp"
#include "tests/connect/apps_test.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;
namespace json = vurn_core::json;
using apps_test::Fixture;
using apps_test::offered;

// Text that doesn't parse fails the test but still yields a default Value, so the caller goes on
// without dereferencing an empty result.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Checks which remarks a model draws from codex_connect_edits and which window is written for it.
// Edits are read by position, here 2 for the window and 3 for the reasoning effort, so a change in
// their order breaks these tests.
TEST(CodexEdits, ModelNotes) {
  struct Case {
    cn::OfferedModel model;
    std::vector<std::string> notes;
    std::uint64_t window;
  };
  // The limit is 32768. A window of 32767 is one short and draws the note, though the note rounds
  // it to "32K". An unknown window is written as 32768 without a note, and unknown tool support is
  // silent too: only a known "no" is reported, ahead of the note on the window.
  const std::vector<Case> cases = {
      {offered("m", std::nullopt, 32767, true),
       {"m has 32K of context; Codex works best with 32K or more. Raise it in the model's settings."},
       32767},
      {offered("m", std::nullopt, 32768, true), {}, 32768},
      {offered("m", std::nullopt, std::nullopt, std::nullopt), {}, 32768},
      {offered("m", std::nullopt, 8000, false),
       {"m can't call tools, which Codex needs to read files, edit them and run commands. Pick a model that can.",
        "m has 8K of context; Codex works best with 32K or more. Raise it in the model's settings."},
       8000},
  };
  for (const auto& c : cases) {
    const std::vector<cn::OfferedModel> served = {c.model};
    auto edits = cn::apps::codex::codex_connect_edits("http://a/v1", served, std::nullopt, std::nullopt);
    ASSERT_TRUE(edits);
    EXPECT_EQ(edits->notes, c.notes);
    EXPECT_EQ(edits->edits[2].value.as_u64(), c.window);
    EXPECT_TRUE(edits->edits[3].value.is_null()) << "model_reasoning_effort is removed";
  }
  // Asking for a model that isn't served is an error that lists the served names in their order,
  // not a fall back to another model.
  auto refused = cn::apps::codex::codex_connect_edits("http://a/v1", apps_test::golden_served(),
                                                      std::string("nope"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "'nope' isn't serving here; choose one of: qwen3-coder, llama3, gemma, route");
  // Nothing served at all is a separate case with its own category, so callers can tell it from a
  // wrong name.
  auto none = cn::apps::codex::codex_connect_edits("http://a/v1", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().category(), std::string("no_model_served"));
}

TEST(CodexEdits, ModelsUpdateKeepsTheUsersPickAndTheBaseAddress) {
  const auto served = apps_test::golden_served();
  // `w` stands for what the last connect wrote and `picked` for the config as it is now, where the
  // user has chosen another model of the same provider.
  const auto w = parsed(R"({"model_provider":"tessaryn","model":"qwen3-coder",
      "model_providers":{"tessaryn":{"base_url":"http://kept/v1"}}})");
  const auto picked = parsed(R"({"model_provider":"tessaryn","model":"gemma"})");
  auto edits = cn::apps::codex::codex_edits_for_models(w, picked, served, std::nullopt, std::nullopt);
  ASSERT_TRUE(edits);
  // Position 1 is the model and position 5 the base address. The user's pick wins over the written
  // model, while the address is taken from the written config, since `picked` has none.
  EXPECT_EQ((*edits)[1].value.as_string(), "gemma");
  EXPECT_EQ((*edits)[5].value.as_string(), "http://kept/v1");
  // The model now in the config is no longer served, so the pick can't be kept and the edits go
  // back to qwen3-coder.
  auto stale = cn::apps::codex::codex_edits_for_models(
      w, parsed(R"({"model_provider":"tessaryn","model":"gone"})"), served, std::nullopt, std::nullopt);
  EXPECT_EQ((*stale)[1].value.as_string(), "qwen3-coder");
  // There is nothing to update when the written config doesn't name our provider, or when no model
  // is served.
  EXPECT_FALSE(cn::apps::codex::codex_edits_for_models(parsed("{}"), picked, served, std::nullopt, std::nullopt));
  EXPECT_FALSE(cn::apps::codex::codex_edits_for_models(w, picked, {}, std::nullopt, std::nullopt));

  Fixture f;
  auto codex = f.codex();
  // A model counts as the user's choice only if the config still uses our provider and the model
  // differs from the written one. A to B gives B; the same model, or another provider, gives
  // nothing.
  EXPECT_EQ(codex->user_chosen_model(parsed(R"({"model_provider":"tessaryn","model":"A"})"),
                                     parsed(R"({"model_provider":"tessaryn","model":"B"})")),
            "B");
  EXPECT_EQ(codex->user_chosen_model(parsed(R"({"model_provider":"tessaryn","model":"B"})"),
                                     parsed(R"({"model_provider":"tessaryn","model":"B"})")),
            std::nullopt);
  EXPECT_EQ(codex->user_chosen_model(parsed("{}"), parsed(R"({"model_provider":"other","model":"B"})")), std::nullopt);
}

TEST(CodexCatalog, TemplateChoice) {
  // `models` is pasted between the brackets of the catalog's array, and an empty `slug` means that
  // no entry may serve as the template.
  struct Case {
    std::string models;  // the array's entries
    std::optional<std::string> slug;
  };
  // The fields an entry needs to be eligible. The last cases spoil them one at a time: a hidden
  // entry, empty instructions, and no list of supported tools.
  const std::string ok = R"("visibility":"list","base_instructions":"x","experimental_supported_tools":[])";
  // The highest priority wins, and on a tie the later entry, so 3 against 3 gives b. A priority
  // that is missing or isn't a signed 64-bit integer ranks above -1 and below 1: b wins against -1
  // with none, but loses to 1 with 2.5 or with 9223372036854775808, which is one too large. A null
  // model_specialty does no harm; with a text in it b is passed over, though the tie would have
  // gone its way.
  const std::vector<Case> cases = {
      {R"({"slug":"a",)" + ok + R"(,"priority":3},{"slug":"b",)" + ok + R"(,"priority":3})", "b"},
      {R"({"slug":"a",)" + ok + R"(,"priority":-1},{"slug":"b",)" + ok + "}", "b"},
      {R"({"slug":"a",)" + ok + R"(,"priority":1},{"slug":"b",)" + ok + R"(,"priority":2.5})", "a"},
      {R"({"slug":"a",)" + ok + R"(,"priority":1},{"slug":"b",)" + ok + R"(,"priority":9223372036854775808})", "a"},
      {R"({"slug":"a",)" + ok + R"(,"priority":-9223372036854775808},{"slug":"b",)" + ok + R"(,"priority":"9"})", "b"},
      {R"({"slug":"a",)" + ok + R"(,"model_specialty":null},{"slug":"b",)" + ok + R"(,"model_specialty":"x"})", "a"},
      {R"({"slug":"a","visibility":"hide","base_instructions":"x","experimental_supported_tools":[]})", std::nullopt},
      {R"({"slug":"a","visibility":"list","base_instructions":"","experimental_supported_tools":[]})", std::nullopt},
      {R"({"slug":"a","visibility":"list","base_instructions":"x"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = cn::apps::codex::choose_codex_template(R"({"models":[)" + c.models + "]}");
    ASSERT_EQ(t.has_value(), c.slug.has_value()) << c.models;
    // `chosen` is an index into the parsed list, which is handed back along with it.
    if (t) EXPECT_EQ(t->models[t->chosen].find("slug")->as_string(), *c.slug) << c.models;
  }
  // An object in place of the array, an array at the top and text that isn't JSON all give no
  // template, just as a list without an eligible entry does.
  EXPECT_FALSE(cn::apps::codex::choose_codex_template(R"({"models":{}})"));
  EXPECT_FALSE(cn::apps::codex::choose_codex_template("[]"));
  EXPECT_FALSE(cn::apps::codex::choose_codex_template("not json"));
}

TEST(CodexCatalog, EntriesKeepTheTemplatesShape) {
  // The template has two keys that must be reset, `upgrade` to null and `service_tiers` to an
  // empty list, and one the writer doesn't know, which has to come through as it is.
  const auto t = parsed(R"({"slug":"t","upgrade":{"x":1},"service_tiers":["a"],"extra":1})");
  const std::vector<cn::OfferedModel> served = {offered("a", std::nullopt, std::nullopt, true),
                                                offered("p", std::nullopt, 1000, true, cn::RouteKind::ByPolicy)};
  // The order holds pointers into `served`, so that vector must not grow or go away while they are
  // in use.
  std::vector<const cn::OfferedModel*> order = {&served[0], &served[1]};
  auto entries = cn::apps::codex::write_codex_model_catalog_doc(t, order);
  ASSERT_EQ(entries.size(), 2u);
  // The compact text pins the key order as well: the template's keys keep their places, and new
  // ones follow at the end. The model's window is unknown, so both window fields get 32768.
  EXPECT_EQ(json::write_compact(entries[0]),
            R"({"slug":"a","upgrade":null,"service_tiers":[],"extra":1,"display_name":"a via Tessaryn",)"
            R"("description":"On this device, through Tessaryn Vurn","priority":1,"context_window":32768,)"
            R"("max_context_window":32768,"input_modalities":["text"],"supported_reasoning_levels":[]})");
  EXPECT_EQ(entries[1].find("description")->as_string(), "Routed by policy");
  // Priorities count up from 1 in the order given, whatever the template had.
  EXPECT_EQ(entries[1].find("priority")->as_u64(), 2u);
  // A template that isn't an object has no fields to set, so it comes back unchanged.
  EXPECT_EQ(cn::apps::codex::write_codex_model_catalog_doc(json::Value("x"), order)[0], json::Value("x"));
}

TEST(CodexCatalog, TwoProgramsOneRefusingMeansNoCatalog) {
  Fixture f;
  // The Codex on the PATH accepts the catalog and the one that comes with ChatGPT refuses it. Both
  // read the same config, so a single refusal has to keep the catalog out for both.
  f.apps.codex_answers(apps_test::kBundledModels, true);
  f.apps.codex_answers(apps_test::kBundledModels, false, f.apps.chatgpt_codex_dir());
  // The capture must stand before the connect, or the warning counted below would be missed.
  vurn_core::log::Capture log;
  auto codex = f.codex();
  auto report = cn::connect_app({}, *codex, f.apps.connect_dir(), f.state.used, f.served, {});
  ASSERT_TRUE(report) << report.error().text();
  const auto config = vurn_test::slurp(f.apps.home() / ".codex" / "config.toml");
  // The connect itself still succeeds. The config just doesn't mention a catalog, since a key
  // naming a file that was never put in place would lead nowhere.
  EXPECT_EQ(config.find("model_catalog_json"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.apps.home() / ".codex" / "tessaryn-models.json"));
  EXPECT_EQ(log.count(vurn_core::log::Level::Warn, cn::apps::codex::kCodexCatalogUnreadWarning), 1u);
  // The second program was really asked: its call log shows the trial run with a candidate catalog
  // given on the command line.
  EXPECT_NE(f.apps.codex_calls(f.apps.chatgpt_codex_dir()).find("debug models -c model_catalog_json=\""),
            std::string::npos);
  // The candidates tried out under names ending in .new must be gone after a refusal too.
  for (const auto& e : fs::directory_iterator(f.apps.home() / ".codex"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".new")) << e.path();
}

TEST(CodexCatalog, RemovalKeepsWhatTheUserChanged) {
  Fixture f;
  f.apps.codex_answers(apps_test::kBundledModels, true);
  auto codex = f.codex();
  const fs::path catalog = f.apps.home() / ".codex" / "tessaryn-models.json";
  // Holds the SHA-256 of the catalog as it was written. A removal compares it with the file to
  // tell our text from an edited one.
  const fs::path note = f.apps.connect_dir() / "codex-catalog.sha256";

  ASSERT_TRUE(cn::connect_app({}, *codex, f.apps.connect_dir(), f.state.used, f.served, {}));
  // One added space is enough: the digest no longer matches the note, so the file counts as the
  // user's.
  vurn_test::put(catalog, vurn_test::slurp(catalog) + " ");
  auto kept = cn::run_disconnect({}, *codex, f.apps.connect_dir(), f.state.used, std::nullopt, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->later_lines.front(),
            "Kept ~/.codex/tessaryn-models.json: it was changed after Tessaryn Vurn wrote it.");
  EXPECT_TRUE(fs::exists(catalog));
  // The note stays beside the kept catalog, unlike in the case of a link below, where the note
  // goes.
  EXPECT_TRUE(fs::exists(note));

  // No note: nothing says the catalog is ours, so it stays as it is. A leftover `.next` equal to
  // the catalog counts as ours.
  fs::remove(note);
  const std::string unnoted = vurn_test::slurp(catalog);
  // The empty result means there is no line to show the user. It comes back both when the catalog
  // is left alone for want of a note and, further down, when it is removed, so the file itself has
  // to be checked each time.
  EXPECT_EQ(cn::apps::codex::remove_codex_catalog({}, f.dirs, f.apps.connect_dir()), std::nullopt);
  EXPECT_EQ(vurn_test::slurp(catalog), unnoted);
  vurn_test::put(catalog, "{}");
  vurn_test::put(f.apps.connect_dir() / "codex-catalog.sha256.next", vurn_core::sha256_hex("{}"));
  EXPECT_EQ(cn::apps::codex::remove_codex_catalog({}, f.dirs, f.apps.connect_dir()), std::nullopt);
  EXPECT_FALSE(fs::exists(catalog));
  EXPECT_FALSE(fs::exists(f.apps.connect_dir() / "codex-catalog.sha256.next"));
  EXPECT_FALSE(fs::exists(note));
  // A `.next` that matches nothing is dropped and the note stays the judge.
  vurn_test::put(catalog, "{}");
  // Spaces and a line end around the digest must not matter, and the catalog is still recognised
  // as ours.
  vurn_test::put(note, "  " + vurn_core::sha256_hex("{}") + "\n");
  vurn_test::put(f.apps.connect_dir() / "codex-catalog.sha256.next", std::string(64, '0'));
  EXPECT_EQ(cn::apps::codex::remove_codex_catalog({}, f.dirs, f.apps.connect_dir()), std::nullopt);
  EXPECT_FALSE(fs::exists(catalog));
}

// A link at the catalog's name leads to someone else's file: a connect writes no catalog through
// it, and a disconnect neither follows nor removes it, whatever the notes say.
TEST(CodexCatalog, ALinkAtTheCatalogsNameIsNeverWrittenThroughNorRemoved) {
  // The link is planted before the connect, or after it in place of the catalog, with the note
  // either matching what the link leads to or missing.
  enum class When { BeforeTheConnect, AfterWithItsNote, AfterWithoutANote };
  for (const When when : {When::BeforeTheConnect, When::AfterWithItsNote, When::AfterWithoutANote}) {
    SCOPED_TRACE(static_cast<int>(when));
    Fixture f;
    f.apps.codex_answers(apps_test::kBundledModels, true);
    auto codex = f.codex();
    const fs::path catalog = f.apps.home() / ".codex" / "tessaryn-models.json";
    const fs::path note = f.apps.connect_dir() / "codex-catalog.sha256";
    const fs::path keys = f.apps.home() / ".ssh" / "authorized_keys";
    vurn_test::put(keys, "ssh-ed25519 AAAA person@host\n");
    // Puts the link at the catalog's name. Whatever stands there goes first, as a link can't be
    // made over an existing name, and the folder may not exist before the first connect. The
    // target is relative to the link's own folder, .codex, and so leads to .ssh beside it.
    const auto plant = [&] {
      std::error_code ec;
      fs::remove(catalog, ec);
      fs::create_directories(catalog.parent_path());
      fs::create_symlink("../.ssh/authorized_keys", catalog);
    };
    if (when == When::BeforeTheConnect) plant();

    vurn_core::log::Capture log;
    auto connected = cn::connect_app({}, *codex, f.apps.connect_dir(), f.state.used, f.served, {});
    ASSERT_TRUE(connected) << connected.error().text();
    // A link in the way doesn't fail the connect. It goes through without a catalog: no key in the
    // config, and one warning in the log.
    if (when == When::BeforeTheConnect) {
      EXPECT_EQ(vurn_test::slurp(f.apps.home() / ".codex" / "config.toml").find("model_catalog_json"),
                std::string::npos);
      EXPECT_EQ(log.count(vurn_core::log::Level::Warn, cn::apps::codex::kCodexCatalogUnreadWarning), 1u);
    } else {
      // symlink_status doesn't follow links, so this shows that the connect wrote a real file,
      // which plant() then replaces.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(catalog)));
      // The note holds the digest of what now stands behind the link: still not ours to remove.
      if (when == When::AfterWithItsNote) vurn_test::put(keys, vurn_test::slurp(catalog));
      const std::string kept_keys = vurn_test::slurp(keys);
      // The target now has the catalog's own text and the note its digest. A comparison that
      // followed the link would find a match, so only the look at the kind of file can keep the
      // target from harm.
      if (when == When::AfterWithItsNote) vurn_test::put(note, vurn_core::sha256_hex(kept_keys));
      if (when == When::AfterWithoutANote) fs::remove(note);
      plant();
    }
    // Read this late because one of the cases has just rewritten the target.
    const std::string before = vurn_test::slurp(keys);

    auto gone = cn::run_disconnect({}, *codex, f.apps.connect_dir(), f.state.used, std::nullopt, false);
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(catalog)));
    EXPECT_EQ(vurn_test::slurp(keys), before);
    EXPECT_NE(std::find(gone->later_lines.begin(), gone->later_lines.end(),
                        "Kept ~/.codex/tessaryn-models.json: it is a link or another kind of file, not the one "
                        "Tessaryn Vurn wrote."),
              gone->later_lines.end());
    // The note goes in all three cases: what stands at the name is not the file it was written
    // for.
    EXPECT_FALSE(fs::exists(note));
  }
}

// A temporary's name carries the process id of its writer, and only a file whose writer is known
// to be gone may be removed.
TEST(CodexCatalog, StaleTemporariesOfGoneWritersGo) {
  Fixture f;
  const fs::path home = f.apps.home() / ".codex";
  // Linux hands out no process id this high, so this writer can't be alive.
  vurn_test::put(home / ".tessaryn-models.json.999999999-0.new", "x");
  // Our own id belongs to a living process, whose file may still be in use.
  vurn_test::put(home / (".tessaryn-models.json." + std::to_string(::getpid()) + "-0.new"), "x");
  // There is no process id to read in this name, so nothing shows that the writer is gone and the
  // file stays.
  vurn_test::put(home / ".tessaryn-models.json.x-0.new", "x");
  cn::apps::codex::remove_stale_codex_temporaries(home);
  EXPECT_FALSE(fs::exists(home / ".tessaryn-models.json.999999999-0.new"));
  EXPECT_TRUE(fs::exists(home / (".tessaryn-models.json." + std::to_string(::getpid()) + "-0.new")));
  EXPECT_TRUE(fs::exists(home / ".tessaryn-models.json.x-0.new"));
}

TEST(CodexIntegration, ProcessesAndChatGpt) {
  Fixture f;
  auto codex = f.codex();
  // An app-server is not a session of the user's, so it counts neither as running nor among the
  // ids.
  f.apps.add_process(200, "codex", {"codex", "app-server"});
  EXPECT_FALSE(codex->is_running());
  EXPECT_TRUE(codex->running_pids().empty());
  f.apps.add_process(201, "codex", {});
  // With the command line unreadable, nothing shows that this is an app-server, so the process
  // counts by its name alone.
  fs::remove(f.apps.host() / "proc" / "201" / "cmdline");
  // A new inspector, so that the answer owes nothing to what the first one has already read.
  cn::ProcessInspector fresh(f.apps.host(), f.clock);
  EXPECT_EQ(cn::apps::codex::CodexIntegration(f.dirs, fresh, f.clock, apps_test::kApiBase).running_pids(),
            std::vector<std::uint32_t>{201});
  EXPECT_EQ(codex->running_desktop_client(), std::nullopt);

  // A second fixture without the processes above: ChatGPT alone has to make Codex count as
  // running.
  Fixture g;
  g.apps.add_process(300, "ChatGPT", {"/opt/ChatGPT/ChatGPT"});
  auto second = g.codex();
  EXPECT_TRUE(second->is_running());
  EXPECT_EQ(second->running_desktop_client(), "ChatGPT");
  auto first = cn::connect_app({}, *second, g.apps.connect_dir(), g.state.used, g.served, {});
  ASSERT_TRUE(first);
  // The first connect changes the config, which ChatGPT takes up only on reopening. The second
  // changes nothing, so its lines no longer mention ChatGPT.
  EXPECT_EQ(first->later_lines.back(), "ChatGPT switches when you reopen it.");
  auto again = cn::connect_app({}, *second, g.apps.connect_dir(), g.state.used, g.served, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->later_lines, std::vector<std::string>{"New Codex sessions use Qwen3 Coder via Tessaryn."});
  auto off = cn::run_disconnect({}, *second, g.apps.connect_dir(), g.state.used, std::nullopt, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->later_lines.front(),
            "New Codex sessions use your own setup; open ones, and ChatGPT until you reopen it, keep Vurn.");
}

TEST(CodexIntegration, DisconnectWithoutARecordStillPutsBack) {
  Fixture f;
  auto codex = f.codex();
  auto off = cn::run_disconnect({}, *codex, f.apps.connect_dir(), f.state.used, std::nullopt, false);
  // No record is not an error. The disconnect succeeds, says in one line that Codex wasn't
  // connected, and has nothing to say about later sessions.
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(off->lines, std::vector<std::string>{"Codex isn't connected through ~/.codex/config.toml."});
  EXPECT_TRUE(off->later_lines.empty());
  EXPECT_EQ(codex->config_location(std::nullopt), "~/.codex/config.toml");
  // Without a home folder there is no path to show, so the location is a question mark.
  vurn_core::UserDirs none;
  EXPECT_EQ(cn::apps::codex::CodexIntegration(none, f.inspector, f.clock, apps_test::kApiBase)
                .config_location(std::nullopt),
            "?");
}

// A connect of a large file keeps the text it read in its change, and the step that writes the
// file borrows it: a step that fails after that still leaves the change its text, and the undo
// puts the file back byte for byte. Here the text of what the connect writes can't be kept (a
// folder stands at its name).
TEST(CodexIntegration, AConnectThatFailsWhileItHoldsTheFilesTextPutsTheFileBackWhole) {
  Fixture f;
  auto codex = f.codex();
  const fs::path config = f.apps.home() / ".codex" / "config.toml";
  std::string text = "model = \"gpt-5\"\n\n";
  // The size ends the loop, not the count: the text grows to at least twice the limit from which
  // texts are kept in a file of their own, so this config is sure to take that way.
  for (int i = 0; text.size() < 2 * cn::kKeptTextMinBytes; ++i)
    text += "[profiles.p" + std::to_string(i) + "]\nmodel = \"m-" + std::to_string(i) + "\"\n\n";
  vurn_test::put(config, text);
  const fs::path dir = f.apps.connect_dir();
  // A trial run to learn a name. The kept text is filed under its own digest, so this connect's
  // record tells where the next one will want to put the same text.
  ASSERT_TRUE(cn::connect_app({}, *codex, dir, f.state.used, f.served, {}));
  std::optional<std::string> written;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("codex-") && e.path().extension() == ".json")
      written = cn::string_at(parsed(vurn_test::slurp(e.path())), {"written", "sha256"});
  ASSERT_TRUE(written) << "the written text is kept apart";
  ASSERT_TRUE(cn::run_disconnect({}, *codex, dir, f.state.used, std::nullopt, false));
  // The config must be back to the same bytes, or the next connect would write another text and
  // the folder placed below would block the wrong name.
  ASSERT_EQ(vurn_test::slurp(config), text);

  const fs::path blocked = dir / (*written + ".text");
  // A folder can't be replaced by a file, so keeping the written text fails at a point where the
  // change already holds the text it read.
  fs::create_directories(blocked);
  auto refused = cn::connect_app({}, *codex, dir, f.state.used, f.served, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(vurn_test::slurp(config), text);
  // The failed connect has to leave no trace: no record in the list, and in the folder no journal,
  // prepared change or record file.
  auto listed = cn::list_connected_apps(dir);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto ext = e.path().extension();
    EXPECT_TRUE(ext != ".change" && ext != ".prepared" && ext != ".json") << e.path();
  }

  fs::remove(blocked);
  // Within one change, a step that failed with the text lent leaves it to the next step.
  const std::vector<cn::KeyEdit> edits = {{{"model_provider"}, json::Value("tessaryn")}};
  // Works out beforehand the text that the step will write, because its digest is the name to
  // block.
  auto doc = cn::doc_with_settings(text, config, edits);
  ASSERT_TRUE(doc);
  const std::string edited = cn::render_config_doc(*doc);
  const fs::path blocked_edit = dir / (vurn_core::sha256_hex(edited) + ".text");
  fs::create_directories(blocked_edit);
  // The change is prepared by hand so that it outlives a failing step. connect_app would have
  // undone it on the first failure.
  auto change = cn::prepare_app_change({}, dir, "codex", "codex", {config});
  ASSERT_TRUE(change) << change.error().text();
  // The first try fails on the folder. The change is passed by pointer and stays open, so the same
  // step can be run again within it.
  ASSERT_FALSE(cn::apply_app_config_change({}, dir, "codex", config, edits, std::nullopt, std::nullopt,
                                           std::nullopt, &*change));
  fs::remove(blocked_edit);
  ASSERT_TRUE(cn::apply_app_config_change({}, dir, "codex", config, edits, std::nullopt, std::nullopt,
                                          std::nullopt, &*change));
  // Ends the change once its step is through, before the disconnect below starts one of its own.
  cn::finish_prepared_change(*change);
  EXPECT_EQ(vurn_test::slurp(config), edited);
  ASSERT_TRUE(cn::run_disconnect({}, *codex, dir, f.state.used, std::nullopt, false));
  // The original text can only come from what the change kept. Had the failed step used it up,
  // there would be nothing whole to put back here.
  EXPECT_EQ(vurn_test::slurp(config), text);
}

TEST(CodexIntegration, PreviewIsTheConnectedTextWithTheCatalogAndTheNotes) {
  Fixture f;
  auto codex = f.codex();
  // Without a Codex program there is no catalog to write: the preview names the one file.
  auto alone = codex->preview_config({f.served, apps_test::kApiBase}, {});
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->files.size(), 1u);
  EXPECT_EQ(alone->files[0].path, (f.apps.home() / ".codex" / "config.toml").string());
  EXPECT_EQ(alone->files[0].text, *f.read_fixture(fs::path(vurn_test::built::test_source_dir()) /
                                                  "fixtures/apps/codex/missing/config.toml.connected"));

  // With one, both files as a connect writes them, and the notes of the model picked.
  f.apps.codex_answers(apps_test::kBundledModels, true);
  // A window of 8192 is below the 32768 that Codex wants, so this model draws a note as well.
  const std::vector<cn::OfferedModel> small = {offered("m", std::nullopt, 8192, true)};
  auto preview = codex->preview_config({small, apps_test::kApiBase}, {});
  ASSERT_TRUE(preview) << preview.error().text();
  ASSERT_EQ(preview->files.size(), 2u);
  EXPECT_EQ(preview->notes, (std::vector<std::string>{
                                "m has 8K of context; Codex works best with 32K or more. Raise it in the model's settings."}));
  // Has to be asked before the connect below, which makes the folder.
  EXPECT_FALSE(fs::exists(f.apps.home() / ".codex")) << "a preview writes nothing";
  // Uses the same model list as the preview, so the two texts must agree to the byte.
  ASSERT_TRUE(cn::connect_app({}, *codex, f.apps.connect_dir(), f.state.used, small, {}));
  EXPECT_EQ(preview->files[0].text, vurn_test::slurp(f.apps.home() / ".codex" / "config.toml"));
  EXPECT_EQ(preview->files[1].path, (f.apps.home() / ".codex" / "tessaryn-models.json").string());
  EXPECT_EQ(preview->files[1].text, vurn_test::slurp(f.apps.home() / ".codex" / "tessaryn-models.json"));
}

// The text is read word by word. Signs and the letter v in front of a number are skipped, so
// "vv3.1" is 3 and "- + 5.1" is 5. A word that isn't a number up to its first dot is passed over:
// in "1a.2 8" the answer is 8. A no-break space separates like any other, and a number too large
// for 32 bits gives nothing.
TEST(OpenCodeText, MajorVersions) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"opencode v1.4.2", 1}, {"2.0.0", 2},      {"", std::nullopt},      {"vv3.1", 3},
      {"+4.0", 4},            {"- + 5.1", 5},    {"x 6.1", 6},            {"99999999999.0", std::nullopt},
      {"v", std::nullopt},    {"\xc2\xa0" "7", 7}, {"1a.2 8", 8},          {"0.9.1\n", 0},
  };
  for (const auto& [text, major] : cases) EXPECT_EQ(cn::apps::opencode::parse_major_version(text), major) << text;
}

// The text is searched, not parsed: the quoted key must be the first thing on its line. Tabs, CRLF
// line ends and a space before the colon are fine, but a key that follows another on the same line
// isn't seen, and neither is an unquoted one.
TEST(OpenCodeText, CompanionSetsAModel) {
  EXPECT_TRUE(cn::apps::opencode::opencode_jsonc_text_sets_model("{\n  \"model\": \"a/b\"\n}"));
  EXPECT_TRUE(cn::apps::opencode::opencode_jsonc_text_sets_model("{\r\n\t\"model\" : 1\r\n}"));
  EXPECT_FALSE(cn::apps::opencode::opencode_jsonc_text_sets_model("{\n  \"small_model\": \"a/b\"\n}"));
  EXPECT_FALSE(cn::apps::opencode::opencode_jsonc_text_sets_model("{ \"x\": 1, \"model\": 2 }"));
  EXPECT_FALSE(cn::apps::opencode::opencode_jsonc_text_sets_model("  model: 1"));
}

TEST(OpenCodeModels, ToolCallCarryOverAndContext) {
  std::vector<cn::OfferedModel> offered_list = {offered("unknown", std::nullopt, std::nullopt, std::nullopt),
                                                offered("yes", std::nullopt, 1000, true),
                                                offered("no", std::nullopt, 1000, false),
                                                offered("Case", std::nullopt, 1000, std::nullopt)};
  // The table is what the config said before. It decides only where the offered model doesn't know
  // its tool support: "unknown" takes the false, while "yes" and "no" keep their own answers
  // against it. Names compare by case, so "case" says nothing about "Case".
  const auto table = parsed(R"({"unknown":{"tool_call":false},"yes":{"tool_call":false},
      "no":{"tool_call":true},"case":{"tool_call":false}})");
  auto out = cn::apps::opencode::prepare_opencode_models(offered_list, &table, std::nullopt);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].tools, false);
  EXPECT_EQ(out[1].tools, true);
  EXPECT_EQ(out[2].tools, false);
  EXPECT_EQ(out[3].tools, std::nullopt);
  EXPECT_EQ(out[0].context, std::nullopt);
  // Only a real boolean is carried over. A text, a number, a null or a table of another shape
  // leaves the answer unknown, rather than being read as false.
  for (const char* odd : {R"({"unknown":{"tool_call":"false"}})", R"({"unknown":{"tool_call":0}})",
                          R"({"unknown":{"tool_call":null}})", R"({"unknown":"x"})", "[]", "null"}) {
    const auto t = parsed(odd);
    EXPECT_EQ(cn::apps::opencode::prepare_opencode_models(offered_list, &t, std::nullopt)[0].tools, std::nullopt)
        << odd;
  }
  EXPECT_EQ(cn::apps::opencode::prepare_opencode_models(offered_list, nullptr, std::nullopt)[0].tools,
            std::nullopt);
  // A window given by the caller replaces each model's own, both the known 1000 and the unknown
  // one.
  for (const auto& m : cn::apps::opencode::prepare_opencode_models(offered_list, nullptr, 65536))
    EXPECT_EQ(m.context, 65536u);
  EXPECT_TRUE(cn::apps::opencode::prepare_opencode_models({}, &table, 1).empty());
}

TEST(OpenCodeModels, RewriteCarriesTheWrittenToolCallOver) {
  Fixture f;
  auto oc = f.opencode();
  // The same text serves as the written and the current config, so the user has changed nothing
  // since the connect.
  const auto written = parsed(R"({"provider":{"tessaryn":{"options":{"baseURL":"http://w/v1"},
      "models":{"gemma":{"tool_call":false}}}},"model":"tessaryn/llama3"})");
  auto edits = oc->rewrite_for_models({}, f.apps.connect_dir(), written, written, f.served, 50000, std::nullopt);
  // Two layers: the outer one fails on an error, and the inner one is empty when the config isn't
  // ours to update.
  ASSERT_TRUE(edits && *edits);
  const auto& provider = (**edits)[0].value;
  // The false for gemma comes from the written config, while route keeps the answer of its own
  // offer. The 50000 passed in becomes the context limit, and the address is the written one.
  EXPECT_EQ(provider.pointer("/models/gemma/tool_call")->as_bool(), false);
  EXPECT_EQ(provider.pointer("/models/route/tool_call")->as_bool(), true);
  EXPECT_EQ(provider.pointer("/models/qwen3-coder/limit/context")->as_u64(), 50000u);
  EXPECT_EQ(provider.pointer("/options/baseURL")->as_string(), "http://w/v1");
  EXPECT_EQ((**edits)[1].value.as_string(), "tessaryn/llama3");
  auto not_ours = oc->rewrite_for_models({}, f.apps.connect_dir(), parsed("{}"), parsed("{}"), f.served,
                                         std::nullopt, std::nullopt);
  // A config without our provider is a success with nothing to do, not an error.
  ASSERT_TRUE(not_ours);
  EXPECT_FALSE(*not_ours);
  // Only a text that starts with our provider's prefix names one of our models, and the prefix is
  // cut off. Another provider or a value that isn't text gives nothing.
  EXPECT_EQ(cn::apps::opencode::opencode_configured_model(parsed(R"({"model":"tessaryn/qwen"})")), "qwen");
  EXPECT_EQ(cn::apps::opencode::opencode_configured_model(parsed(R"({"model":"other/qwen"})")), std::nullopt);
  EXPECT_EQ(cn::apps::opencode::opencode_configured_model(parsed(R"({"model":3})")), std::nullopt);
}

TEST(OpenCodeIntegration, ReopenNoteOnlyForAnOldOpenCodeAndAChange) {
  Fixture f;
  f.apps.opencode_answers("opencode v1.4.2");
  f.apps.add_process(400, "opencode", {"opencode"});
  // A service process is not a window the user could reopen, so only 400 is listed.
  f.apps.add_process(401, "opencode", {"opencode", "--service"});
  auto oc = f.opencode();
  EXPECT_TRUE(oc->is_running());
  EXPECT_EQ(oc->running_pids(), std::vector<std::uint32_t>{400});
  auto first = cn::connect_app({}, *oc, f.apps.connect_dir(), f.state.used, f.served, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->notes, std::vector<std::string>{cn::apps::opencode::kOpenCodeReopenNote});
  auto same = cn::connect_app({}, *oc, f.apps.connect_dir(), f.state.used, f.served, {});
  // The second connect writes the same config, so even an old OpenCode that is still running has
  // nothing to pick up and the note is left out.
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->notes.empty());
  auto off = cn::run_disconnect({}, *oc, f.apps.connect_dir(), f.state.used, std::nullopt, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->notes, std::vector<std::string>{cn::apps::opencode::kOpenCodeReopenNote});

  // With OpenCode running, the note is dropped only for a version known to be 2 or later. Empty
  // output tells nothing and counts as old. So does a program that exits with 1, although it
  // printed v3.1. For "10.2" the major is 10, compared as a number.
  for (const auto& [out, code, needs] : std::vector<std::tuple<std::string, int, bool>>{
           {"2.0.0", 0, false}, {"", 0, true}, {"opencode v3.1", 1, true}, {"10.2", 0, false}}) {
    f.apps.opencode_answers(out, code);
    EXPECT_EQ(cn::apps::opencode::opencode_needs_reopen({}, f.dirs, f.inspector, f.clock), needs) << out;
  }
  f.apps.remove_process(400);
  f.apps.remove_process(401);
  f.clock.skip(std::chrono::seconds(1));
  EXPECT_FALSE(cn::apps::opencode::opencode_needs_reopen({}, f.dirs, f.inspector, f.clock));
}

TEST(OpenCodeIntegration, NotesOfSmallAndUnknownWindows) {
  Fixture f;
  // 20000 is under the 32K that OpenCode needs. The note gives the size in thousands, as Codex's
  // does.
  const std::vector<cn::OfferedModel> small = {offered("s", std::nullopt, 20000, true)};
  auto a = cn::apps::opencode::opencode_connect_edits("http://a/v1", small, std::nullopt, std::nullopt);
  EXPECT_EQ(a->notes, std::vector<std::string>{
                          "s has 20K of context; OpenCode needs 32K or more. Raise it in the model's settings."});
  const std::vector<cn::OfferedModel> unknown = {offered("u", std::nullopt, std::nullopt, true)};
  auto b = cn::apps::opencode::opencode_connect_edits("http://a/v1", unknown, std::nullopt, std::nullopt);
  EXPECT_EQ(b->notes, std::vector<std::string>{"u's context size is unknown; OpenCode assumes 32K."});
  // The window given by the caller fills in for the unknown one, and 65536 is enough, so no note
  // is left.
  auto c = cn::apps::opencode::opencode_connect_edits("http://a/v1", unknown, std::nullopt, 65536);
  EXPECT_TRUE(c->notes.empty());
}

TEST(OpenCodeIntegration, CommentsAreRefusedAndNothingIsWritten) {
  Fixture f;
  auto oc = f.opencode();
  const fs::path file = f.apps.home() / ".config" / "opencode" / "opencode.json";
  // Valid for a reader that allows comments, but not plain JSON. The connect has to stop before
  // writing, and the file keeps its bytes, comment included.
  const std::string text = "{\n  // mine\n  \"theme\": \"dark\"\n}\n";
  vurn_test::put(file, text);
  auto refused = cn::connect_app({}, *oc, f.apps.connect_dir(), f.state.used, f.served, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category(), std::string("config_unreadable"));
  EXPECT_NE(refused.error().text().find("isn't plain JSON (it may have comments)"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(vurn_test::slurp(file), text);
}

TEST(OpenCodeIntegration, ProjectsAndLocations) {
  Fixture f;
  auto oc = f.opencode();
  const fs::path global = f.apps.home() / ".config" / "opencode" / "opencode.json";
  // The global config belongs to no project. Any other path gives the folder that holds the file.
  EXPECT_EQ(oc->project_of_config(global), std::nullopt);
  EXPECT_EQ(oc->project_of_config(f.apps.home() / "p" / "opencode.json"), (f.apps.home() / "p").string());
  EXPECT_EQ(oc->config_location(std::nullopt), "~/.config/opencode/opencode.json");
  // An empty project name is not the same as none: it has no location to show, and a connect that
  // asks for it is refused.
  EXPECT_EQ(oc->config_location(std::string("")), "?");
  auto empty =
      cn::connect_app({}, *oc, f.apps.connect_dir(), f.state.used, f.served, {.project = std::string("")});
  EXPECT_FALSE(empty);
  EXPECT_EQ(oc->app_model_name("m"), "tessaryn/m");
  auto preview = oc->preview_config({f.served, apps_test::kApiBase}, {});
  ASSERT_TRUE(preview);
  // With no config there yet, the preview has to match the golden of a connect that starts from a
  // missing file, and it must not create that file.
  EXPECT_EQ(preview->files[0].text,
            *f.read_fixture(fs::path(vurn_test::built::test_source_dir()) /
                            "fixtures/apps/opencode/missing_global/opencode.json.connected"));
  EXPECT_FALSE(fs::exists(global));
}

}  // namespace
