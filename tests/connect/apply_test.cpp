// Applying settings to an app's file and undoing them: records, dropped keys, edits by somebody
// else, links, a file changed during the write, damaged records, and the folders a first change
// creates. Codex's TOML and OpenCode's JSON as the apps write them.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/connect/connect_test.hpp"
#include "core/connect/apply.hpp"
#include "core/connect/config_write.hpp"
#include "core/foundation/log.hpp"

namespace {

using namespace connect_test;
using vurn_core::json::Value;
using Outcome = cn::UndoOutcome;

// The key is a path of steps, so edit({"model_providers", "tessaryn", "base_url"}, v) sets a value
// three levels down, while a single step names a top-level key.
cn::KeyEdit edit(std::vector<std::string> key, Value v) { return cn::KeyEdit{std::move(key), std::move(v)}; }

// Finds the record through record_file_path, so a test sees the same file that apply wrote. The
// parse result is dereferenced unchecked: call this only after an apply that succeeded.
cn::Record record_of(const fs::path& dir, std::string_view app, const fs::path& file) {
  return *cn::parse_connect_file<cn::Record>(vurn_test::slurp(cn::record_file_path(dir, app, file)));
}

// Holds a comment, a key the edits replace (model), one they leave alone (approval_policy) and a
// table at the end. In TOML a key written after [history] would belong to that table, so new
// top-level keys have to go in above it.
constexpr const char* kCodex = "# mine\nmodel = \"gpt-5\"\napproval_policy = \"never\"\n\n[history]\npersistence = \"none\"\n";

// The base class is constructed first, so home is ready when the two paths are built from it.
// Neither app's own folder exists at the start, which leaves a first change to create it.
struct Apps : Folder {
  fs::path codex = home / ".codex" / "config.toml";
  fs::path opencode = home / ".config" / "opencode" / "opencode.json";
  // One edit for each situation: model replaces a value that kCodex has, model_provider adds a
  // top-level key, and base_url needs tables that aren't there yet.
  std::vector<cn::KeyEdit> connect = {edit({"model"}, "local"), edit({"model_provider"}, "tessaryn"),
                                      edit({"model_providers", "tessaryn", "base_url"}, "http://127.0.0.1:8100/v1")};
  // With .config present, the outermost folder a first OpenCode change has to create is
  // .config/opencode, and undo must stop there.
  Apps() { fs::create_directories(home / ".config"); }
};

TEST(ApplyAppChange, AFirstChangeCreatesFileAndFoldersAndItsUndoRemovesThem) {
  Apps a;
  // After the edits come the chosen model, the context size and a schema address. The address ends
  // up as "$schema" at the top of the new file.
  ASSERT_TRUE(cn::apply_app_config_change({}, a.dir, "opencode", a.opencode, {edit({"model"}, "tessaryn/m")}, "m",
                                          4096, "https://opencode.ai/config.json"));
  EXPECT_EQ(vurn_test::slurp(a.opencode),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"tessaryn/m\"\n}\n");
  const auto r = record_of(a.dir, "opencode", a.opencode);
  // An empty original says there was no file before the change, so undo removes the file instead
  // of restoring text.
  EXPECT_FALSE(r.original.has_value());
  EXPECT_EQ(r.created_dir, (a.home / ".config" / "opencode").string());
  // "$schema" was written too but isn't listed: keys names only what the edits asked for.
  EXPECT_EQ(r.keys, std::vector<std::string>{"model"});
  EXPECT_EQ(r.chosen, "m");
  EXPECT_EQ(r.context, 4096u);
  // A record can carry the full text of the app's file as original and written, so only its owner
  // may read it.
  EXPECT_EQ(mode_of(cn::record_file_path(a.dir, "opencode", a.opencode)), 0600u);
  EXPECT_EQ(*cn::undo_app_records({}, a.dir, "opencode", a.opencode), Outcome::FileRemoved);
  EXPECT_FALSE(fs::exists(a.home / ".config" / "opencode"));
  EXPECT_TRUE(fs::exists(a.home / ".config"));
  EXPECT_FALSE(fs::exists(cn::record_file_path(a.dir, "opencode", a.opencode)));
  // Into a folder that exists, nothing is recorded as created and no folder goes.
  fs::create_directories(a.opencode.parent_path());
  ASSERT_TRUE(cn::apply_app_config_change({}, a.dir, "opencode", a.opencode, {edit({"model"}, "x")}, std::nullopt,
                                          std::nullopt));
  EXPECT_FALSE(record_of(a.dir, "opencode", a.opencode).created_dir.has_value());
  EXPECT_EQ(*cn::undo_app_records({}, a.dir, "opencode", a.opencode), Outcome::FileRemoved);
  EXPECT_TRUE(fs::exists(a.opencode.parent_path()));
  // After both rounds the lock file is the only thing allowed to remain here; a leftover record or
  // temporary would fail the check.
  for (const auto& e : fs::directory_iterator(a.dir)) EXPECT_EQ(e.path().filename(), "connect.lock");
}

TEST(ApplyAppChange, ATomlFileKeepsItsLayoutAndItsUndoGivesTheOriginalBytesBack) {
  Apps a;
  vurn_test::put(a.codex, kCodex);
  ASSERT_TRUE(cn::apply_app_config_change({}, a.dir, "codex", a.codex, a.connect, "local", std::nullopt));
  const std::string written = vurn_test::slurp(a.codex);
  // rfind with position 0 can match only at the very start, so this is a starts-with test: the
  // user's leading comment must still come first.
  EXPECT_EQ(written.rfind("# mine\n", 0), 0u) << written;
  EXPECT_NE(written.find("[model_providers.tessaryn]"), std::string::npos) << written;
  // Only the header of the innermost table is written. A bare parent header would be an extra line
  // without keys.
  EXPECT_EQ(written.find("[model_providers]\n"), std::string::npos) << written;
  const auto r = record_of(a.dir, "codex", a.codex);
  EXPECT_EQ(r.original, kCodex);
  EXPECT_EQ(r.written, written);
  // Of the three edited keys only model had a value before. The other two are missing from prior,
  // which tells undo to remove them rather than set them.
  EXPECT_EQ(r.prior, Value::object({{"model", "gpt-5"}}));
  // Nobody touched the file since the apply, so it still equals r.written and the original can go
  // back whole, comments and spacing included.
  EXPECT_EQ(*cn::undo_app_records({}, a.dir, "codex", a.codex), Outcome::TextRestored);
  EXPECT_EQ(vurn_test::slurp(a.codex), kCodex);
}

TEST(ApplyAppChange, KeysAChangeDropsGoBackUnlessSomebodyChangedThem) {
  for (bool touched : {false, true}) {
    Apps a;
    vurn_test::put(a.codex, kCodex);
    ASSERT_TRUE(cn::apply_app_config_change({}, a.dir, "codex", a.codex, a.connect, "local", std::nullopt));
    if (touched) {
      // The user changed the base address since; the file is then edited, the record keys-only.
      std::string text = vurn_test::slurp(a.codex);
      const auto at = text.find("http://127.0.0.1:8100/v1");
      // Both addresses are 24 characters long, so this swaps exactly the value and leaves the
      // quotes around it in place.
      text.replace(at, 24, "http://127.0.0.1:9999/v1");
      vurn_test::put(a.codex, text);
    }
    // This second change names only model, so model_provider and base_url are dropped. Each
    // dropped key returns to its earlier state if the file still holds the value that was applied.
    ASSERT_TRUE(
        cn::apply_app_config_change({}, a.dir, "codex", a.codex, {edit({"model"}, "other")}, std::nullopt, 8192));
    const auto value = *cn::config_doc_value(vurn_test::slurp(a.codex), a.codex);
    EXPECT_EQ(value.find("model")->as_string(), "other");
    // model_provider went back (removed: it did not exist); the address stays only when it was the user's.
    EXPECT_EQ(value.find("model_provider"), nullptr) << touched;
    // Untouched, base_url is removed and the tables it leaves empty go with it, so model_providers
    // disappears entirely.
    EXPECT_EQ(value.find("model_providers") != nullptr, touched);
    const auto r = record_of(a.dir, "codex", a.codex);
    EXPECT_EQ(r.keys, std::vector<std::string>{"model"});
    // When the second change runs the file says "local", but that came from the first change.
    // Recording it as prior would make undo restore a value the user never had.
    EXPECT_EQ(r.prior, Value::object({{"model", "gpt-5"}})) << "the value before the first change";
    // Once somebody else has edited the file, putting back the original text would wipe out their
    // edit, so undo may then work only key by key.
    EXPECT_EQ(r.keys_only, touched);
    EXPECT_EQ(r.chosen, "local") << "kept when no model is given";
    EXPECT_EQ(r.context, 8192u);
  }
}

TEST(ApplyAppChange, AfterAnEditByHandTheUndoPutsBackOnlyTheAgentsKeysAndCodexsModelAlways) {
  Apps a;
  vurn_test::put(a.codex, kCodex);
  ASSERT_TRUE(cn::apply_app_config_change(
      {}, a.dir, "codex", a.codex,
      {edit({"model"}, "local"), edit({"model_provider"}, "tessaryn"), edit({"model_reasoning_effort"}, "high")},
      "local", std::nullopt));
  std::string text = vurn_test::slurp(a.codex);
  // The user picks another model and another effort by hand, and changes a setting of their own.
  for (auto [from, to] : {std::pair{"\"local\"", "\"theirs\""}, std::pair{"\"high\"", "\"low\""},
                          std::pair{"\"never\"", "\"on-request\""}}) {
    text.replace(text.find(from), std::string(from).size(), to);
  }
  vurn_test::put(a.codex, text);
  // The file no longer matches the written text, so undo goes through the recorded keys instead of
  // restoring the whole original.
  EXPECT_EQ(*cn::undo_app_records({}, a.dir, "codex", a.codex), Outcome::KeysRestored);
  const auto value = *cn::config_doc_value(vurn_test::slurp(a.codex), a.codex);
  // The file says "theirs", not the applied "local", and is still set back. The OpenCode half
  // below shows the ordinary rule, where a value changed by hand is kept.
  EXPECT_EQ(value.find("model")->as_string(), "gpt-5") << "always restored for Codex";
  EXPECT_EQ(value.find("model_reasoning_effort"), nullptr) << "always restored: it did not exist";
  EXPECT_EQ(value.find("model_provider"), nullptr);
  EXPECT_EQ(value.find("approval_policy")->as_string(), "on-request") << "the user's own edit stays";
  EXPECT_EQ(vurn_test::slurp(a.codex).rfind("# mine\n", 0), 0u);
  // The same edit in OpenCode's file keeps the user's value of the agent's key.
  vurn_test::put(a.opencode, "{\"theme\": \"dark\"}");
  ASSERT_TRUE(cn::apply_app_config_change({}, a.dir, "opencode", a.opencode, {edit({"model"}, "tessaryn/m")},
                                          std::nullopt, std::nullopt));
  // model had no value before the change, so undo would normally remove it. It holds "mine"
  // instead of the applied "tessaryn/m", so it stays.
  vurn_test::put(a.opencode, "{\"theme\": \"light\", \"model\": \"mine\"}");
  EXPECT_EQ(*cn::undo_app_records({}, a.dir, "opencode", a.opencode), Outcome::KeysRestored);
  // The values are as the user left them, but the document is written out again, so the one-line
  // text comes back indented by two spaces with a final newline.
  EXPECT_EQ(vurn_test::slurp(a.opencode), "{\n  \"theme\": \"light\",\n  \"model\": \"mine\"\n}\n");
}

TEST(ApplyAppChange, AKeysOnlyUndoThatLeavesNothingOfANewFileRemovesIt) {
  Apps a;
  ASSERT_TRUE(cn::apply_app_config_change({}, a.dir, "codex", a.codex, {edit({"model"}, "local")}, std::nullopt,
                                          std::nullopt));
  // Written again by hand, with an extra blank line and no setting besides the applied one.
  // Removing model leaves nothing, and as there was no file before, the file itself goes.
  vurn_test::put(a.codex, "model = \"local\"\n\n");
  EXPECT_EQ(*cn::undo_app_records({}, a.dir, "codex", a.codex), Outcome::FileRemoved);
  EXPECT_FALSE(fs::exists(a.codex));
}

TEST(ApplyAppChange, ALinkIsWrittenThroughAndStays) {
  Apps a;
  const fs::path real = a.home / "dotfiles" / "opencode.json";
  vurn_test::put(real, "{}");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(a.opencode.parent_path());
  fs::create_symlink(real, a.opencode);
  ASSERT_TRUE(cn::apply_app_config_change({}, a.dir, "opencode", a.opencode, {edit({"model"}, "m")}, std::nullopt,
                                          std::nullopt));
  // Renaming a new file onto the link's own path would turn the link into a regular file, so the
  // write has to land on the target.
  EXPECT_TRUE(fs::is_symlink(a.opencode));
  EXPECT_EQ(vurn_test::slurp(real), "{\n  \"model\": \"m\"\n}\n");
  EXPECT_EQ(mode_of(real), 0640u) << "the file keeps its permission bits";
  EXPECT_EQ(*cn::undo_app_records({}, a.dir, "opencode", a.opencode), Outcome::TextRestored);
  EXPECT_TRUE(fs::is_symlink(a.opencode));
  EXPECT_EQ(vurn_test::slurp(real), "{}");
}

TEST(ApplyAppChange, AFileTheAppRewroteMeanwhileIsLeftAsItIs) {
  Apps a;
  vurn_test::put(a.opencode, "{\"app\": 2}");
  // The expected text stands for what was read before the write. It says 1 while the file says 2,
  // as if the app had saved in between.
  auto w = cn::write_app_config_file(a.opencode, "{}\n", cn::Expect::exactly("{\"app\": 1}"));
  ASSERT_FALSE(w);
  EXPECT_STREQ(w.error().category(), "config_changed");
  EXPECT_EQ(w.error().text(),
            a.opencode.string() + " changed while Vurn was updating it, so Vurn left it as it is; try again");
  EXPECT_EQ(vurn_test::slurp(a.opencode), "{\"app\": 2}");
  // no_file demands that nothing is there yet, so an existing file is refused whatever it
  // contains.
  EXPECT_FALSE(cn::write_app_config_file(a.opencode, "{}\n", cn::Expect::no_file()));
  EXPECT_TRUE(cn::write_app_config_file(a.opencode, "{}\n", cn::Expect::exactly("{\"app\": 2}")));
  // No temporary of ours is left beside it either way.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(a.opencode.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ApplyAppChange, ADamagedRecordBlocksApplyAndUndoAndIsKept) {
  Apps a;
  vurn_test::put(a.codex, kCodex);
  const fs::path record = cn::record_file_path(a.dir, "codex", a.codex);
  // The closing brace is missing, so the record can't be parsed.
  vurn_test::put(record, "{\"tool\": \"codex\"");
  // Round 0 applies and round 1 undoes; both must stop with the same error before touching the
  // file or the record.
  for (int op = 0; op < 2; ++op) {
    vurn_core::CoreError e =
        op == 0 ? cn::apply_app_config_change({}, a.dir, "codex", a.codex, a.connect, std::nullopt, std::nullopt)
                      .error()
                : cn::undo_app_records({}, a.dir, "codex", a.codex).error();
    EXPECT_STREQ(e.category(), "config_unreadable");
    const std::string want = "Vurn's record of " + a.codex.string() + " is damaged (";
    // The text in the parentheses is the parser's own detail, so only the parts before and after
    // it are compared.
    EXPECT_EQ(e.text().rfind(want, 0), 0u) << e.text();
    EXPECT_NE(e.text().find("), so Vurn leaves the file as it is and keeps the record (" + record.string() +
                            ") for recovery"),
              std::string::npos)
        << e.text();
  }
  EXPECT_EQ(vurn_test::slurp(a.codex), kCodex);
  EXPECT_EQ(vurn_test::slurp(record), "{\"tool\": \"codex\"");
}

TEST(ApplyAppChange, RefusalsOfTheDocumentLeaveEverythingAsItWas) {
  Apps a;
  // Strict JSON has no comments, so the document is refused rather than rewritten without the
  // user's comment.
  vurn_test::put(a.opencode, "// a comment\n{}");
  auto e = cn::apply_app_config_change({}, a.dir, "opencode", a.opencode, {edit({"model"}, "m")}, std::nullopt,
                                       std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_STREQ(e.error().category(), "config_unreadable");
  // Setting env.KEY would mean replacing the user's text with an object, so the change is refused.
  vurn_test::put(a.opencode, "{\"env\": \"text\"}");
  auto through = cn::apply_app_config_change({}, a.dir, "opencode", a.opencode, {edit({"env", "KEY"}, "v")},
                                             std::nullopt, std::nullopt);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().text(), "config key KEY isn't an object");
  EXPECT_EQ(vurn_test::slurp(a.opencode), "{\"env\": \"text\"}");
  // A record left by a refused change would let a later undo act on something that was never
  // written.
  EXPECT_FALSE(fs::exists(cn::record_file_path(a.dir, "opencode", a.opencode)));
}

TEST(ApplyAppChange, TwoSpellingsOfOnePathAreTwoRecordsAndNoRecordMeansNothingToUndo) {
  Apps a;
  vurn_test::put(a.opencode, "{}");
  // Joining paths keeps the "." step, so this differs from a.opencode as text while naming the
  // same file.
  const fs::path other = a.home / ".config" / "opencode" / "." / "opencode.json";
  // Having no record is a normal outcome and not an error, and the file isn't rewritten.
  EXPECT_EQ(*cn::undo_app_records({}, a.dir, "opencode", a.opencode), Outcome::NoRecord);
  EXPECT_EQ(vurn_test::slurp(a.opencode), "{}");
  ASSERT_TRUE(cn::apply_app_config_change({}, a.dir, "opencode", a.opencode, {edit({"a"}, 1)}, std::nullopt,
                                          std::nullopt));
  ASSERT_TRUE(
      cn::apply_app_config_change({}, a.dir, "opencode", other, {edit({"b"}, 2)}, std::nullopt, std::nullopt));
  EXPECT_NE(cn::record_file_path(a.dir, "opencode", a.opencode), cn::record_file_path(a.dir, "opencode", other));
  EXPECT_TRUE(fs::exists(cn::record_file_path(a.dir, "opencode", other)));
}

TEST(ApplyAppChange, AFileWrittenOrRemovedUnderTheJournalLeavesNoRecordNorJournal) {
  Apps a;
  const fs::path catalog = a.home / ".codex" / "tessaryn-models.json";
  const fs::path record = cn::record_file_path(a.dir, "codex", catalog);
  vurn_test::put(catalog, "[]\n");
  ASSERT_TRUE(cn::write_config_file_locked({}, a.dir, "codex", catalog, std::string("[1]\n")));
  EXPECT_EQ(vurn_test::slurp(catalog), "[1]\n");
  // Passing no text asks for the file to be removed.
  ASSERT_TRUE(cn::write_config_file_locked({}, a.dir, "codex", catalog, std::nullopt));
  EXPECT_FALSE(fs::exists(catalog));
  EXPECT_TRUE(cn::write_config_file_locked({}, a.dir, "codex", catalog, std::nullopt)) << "nothing to remove";
  // The catalog is gone by now, so anything still in its folder is a leftover of the writes.
  for (const auto& e : fs::directory_iterator(catalog.parent_path())) ADD_FAILURE() << "left: " << e.path();
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(cn::prepared_file_path(record)));
}

TEST(ApplyAppChange, AFileHoldsSettingsByValueAndANullOneWhenMissingOrNull) {
  Apps a;
  // A missing file holds nothing, not even an empty list of edits.
  EXPECT_FALSE(cn::config_holds_entries(a.opencode, {}));
  vurn_test::put(a.opencode, R"({"model": "m", "gone": null, "n": {"k": [1, 2]}})");
  struct Case {
    std::vector<cn::KeyEdit> edits;
    bool holds;
  };
  // A null edit asks for the key to be absent or null: "never" is absent and "gone" is null, so
  // both hold, while model fails because it has a value. The last case steps past an array, which
  // counts as not held rather than as an error.
  const Case cases[] = {
      {{edit({"model"}, "m")}, true},
      {{edit({"model"}, "other")}, false},
      {{edit({"gone"}, nullptr), edit({"never"}, nullptr)}, true},
      {{edit({"model"}, nullptr)}, false},
      {{edit({"n", "k"}, Value::array({1, 2}))}, true},
      {{edit({"n", "k", "deeper"}, 1)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cn::config_holds_entries(a.opencode, c.edits), c.holds);
}

TEST(ApplyAppChange, TheOutermostMissingFolderIsTheOneAWriteMustCreate) {
  Folder f;
  fs::create_directories(f.home);
  // Both a and a/b are missing. Reporting the outer one lets an undo clear everything the write
  // created; reporting a/b would leave a behind.
  EXPECT_EQ(cn::outermost_missing_folder(f.home / "a" / "b" / "file"), f.home / "a");
  fs::create_directories(f.home / "a");
  EXPECT_EQ(cn::outermost_missing_folder(f.home / "a" / "b" / "file"), f.home / "a" / "b");
  fs::create_directories(f.home / "a" / "b");
  // The file is still missing, but only folders count.
  EXPECT_EQ(cn::outermost_missing_folder(f.home / "a" / "b" / "file"), std::nullopt);
}

}  // namespace
