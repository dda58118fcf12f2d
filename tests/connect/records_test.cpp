// The connect folder's files: their exact text, what reading refuses, record names, the holds of
// multi-file changes, the damaged-file test and paused.json.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "tests/connect/connect_test.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/log.hpp"

namespace {

using namespace connect_test;
using vurn_core::log::Capture;
using vurn_core::log::Level;

cn::Record sample_record() {
  cn::Record r;
  r.tool = "codex";
  r.path = "/home/u/.codex/config.toml";
  r.written = "model = \"m\"\n";
  r.prior = vurn_core::json::Value::object({{"model", "old"}});
  r.keys = {"model", "model_providers/tessaryn/base_url"};
  return r;
}

TEST(ConnectRecords, EveryFileIsWrittenInItsKeyOrderWithAbsentKeysAsTheTableSays) {
  struct Case {
    const char* what;
    vurn_core::Result<std::string, vurn_core::json::Error> text;
    const char* want;
  };
  cn::Pending bare = pending("", "claude", cn::PendingChange::disconnect(), 7);
  cn::Pending full = pending("1-2", "claude", cn::PendingChange::connect(std::nullopt), 9, "code");
  full.dir = "/p";
  full.operation = operation("op", cn::ChangeAction::ChangeModel);
  cn::Paused paused_bare{"codex", std::nullopt, std::nullopt, std::nullopt, {}};
  cn::Paused paused_full{"opencode", "/p", "m", 4096, {{"/p/opencode.json", std::nullopt}, {"/x", "code"}}};
  const Case cases[] = {
      {"a record with its optional members absent", cn::record_to_json(sample_record()),
       "{\n  \"tool\": \"codex\",\n  \"path\": \"/home/u/.codex/config.toml\",\n  \"original\": null,\n"
       "  \"written\": \"model = \\\"m\\\"\\n\",\n  \"prior\": {\n    \"model\": \"old\"\n  },\n"
       "  \"keys\": [\n    \"model\",\n    \"model_providers/tessaryn/base_url\"\n  ],\n  \"created_dir\": null,\n"
       "  \"keys_only\": false,\n  \"context\": null,\n  \"chosen\": null\n}"},
      {"a prepared file", cn::prepared_to_json({"/f", std::nullopt, "a", "r", std::nullopt}),
       "{\n  \"file\": \"/f\",\n  \"before\": null,\n  \"after\": \"a\",\n  \"record_before\": \"r\",\n"
       "  \"record_after\": null\n}"},
      {"a change file", cn::snapshot_to_json({{{"/f", std::nullopt, "/c/codex-1.json", "t"}}}),
       "{\n  \"before\": [\n    {\n      \"file\": \"/f\",\n      \"text\": null,\n      \"record\": \"/c/codex-1.json\",\n"
       "      \"record_text\": \"t\"\n    }\n  ]\n}"},
      {"waiting changes: part, dir and operation only when set, a connect's model always",
       cn::pending_list_to_json({bare, full}),
       "[\n  {\n    \"id\": \"\",\n    \"tool\": \"claude\",\n    \"change\": {\n      \"kind\": \"disconnect\"\n    },\n"
       "    \"since\": 7\n  },\n  {\n    \"id\": \"1-2\",\n    \"tool\": \"claude\",\n    \"part\": \"code\",\n"
       "    \"change\": {\n      \"kind\": \"connect\",\n      \"model\": null\n    },\n    \"since\": 9,\n"
       "    \"dir\": \"/p\",\n    \"operation\": {\n      \"id\": \"op\",\n      \"action\": \"change_model\",\n"
       "      \"from\": \"desktop\"\n    }\n  }\n]"},
      {"paused apps: empty files left out", cn::paused_list_to_json({paused_bare, paused_full}),
       "[\n  {\n    \"tool\": \"codex\"\n  },\n  {\n    \"tool\": \"opencode\",\n    \"project\": \"/p\",\n"
       "    \"model\": \"m\",\n    \"context\": 4096,\n    \"files\": [\n      {\n        \"path\": \"/p/opencode.json\"\n"
       "      },\n      {\n        \"path\": \"/x\",\n        \"part\": \"code\"\n      }\n    ]\n  }\n]"},
      {"sessions: an unknown start as null", cn::sessions_to_json({{"codex", {{12, std::nullopt}, {13, 99}}}}),
       "[\n  {\n    \"app\": \"codex\",\n    \"processes\": [\n      {\n        \"pid\": 12,\n"
       "        \"started\": null\n      },\n      {\n        \"pid\": 13,\n        \"started\": 99\n      }\n"
       "    ]\n  }\n]"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.text) << c.what;
    EXPECT_EQ(*c.text, c.want) << c.what;
  }
}

TEST(ConnectRecords, ReadingDefaultsOptionalKeysAndRefusesMissingOrRepeatedOnesNamingThem) {
  auto record = cn::parse_connect_file<cn::Record>(
      R"({"tool":"codex","path":"/p","written":"w","prior":{},"keys":[],"later":1})");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->keys_only);
  EXPECT_FALSE(record->original.has_value());
  auto list = cn::parse_connect_file<std::vector<cn::Pending>>(
      R"([{"tool":"codex","change":{"kind":"connect"},"since":1,"operation":null}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).id, "");
  EXPECT_FALSE(list->at(0).change.model.has_value());
  EXPECT_FALSE(list->at(0).operation.has_value());

  struct Refusal {
    const char* text;
    const char* message;  // the start of the reader's message
  };
  const Refusal refusals[] = {
      {R"({"tool":"codex","path":"/p","prior":{},"keys":[]})", "missing field `written`"},
      {R"({"tool":"codex","tool":"x","path":"/p","written":"w","prior":{},"keys":[]})", "duplicate field `tool`"},
      {R"({"tool":"codex","path":"/p","written":"w","prior":{},"keys":[]} x)", "trailing characters"},
  };
  for (const auto& r : refusals) {
    auto parsed = cn::parse_connect_file<cn::Record>(r.text);
    ASSERT_FALSE(parsed) << r.text;
    EXPECT_EQ(parsed.error().message.rfind(r.message, 0), 0u) << parsed.error().message;
  }
  for (const char* change : {R"({"kind":"reconnect"})", R"({"model":"m"})", R"("connect")"}) {
    const std::string text = std::string(R"([{"tool":"codex","since":1,"change":)") + change + "}]";
    auto parsed = cn::parse_connect_file<std::vector<cn::Pending>>(text);
    EXPECT_FALSE(parsed) << change;
  }
  auto not_object = cn::parse_connect_file<std::vector<cn::Pending>>(R"([{"tool":"c","since":1,"change":"x"}])");
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().message.find("internally tagged enum PendingChange"), std::string::npos);
}

TEST(ConnectRecords, AcceptedFilesReadBackToTheSameValue) {
  cn::Record r = sample_record();
  r.original = "";
  r.created_dir = "/home/u/.codex";
  r.keys_only = true;
  r.context = 8192;
  r.chosen = "qwen";
  auto text = cn::record_to_json(r);
  ASSERT_TRUE(text);
  auto back = cn::parse_connect_file<cn::Record>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(ConnectRecords, ATextThatIsNotUtf8CannotBeWritten) {
  cn::Record r = sample_record();
  r.path = "/home/u/\xff.json";
  auto text = cn::record_to_json(r);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message.find("`path`"), std::string::npos);
}

TEST(ConnectRecords, RecordNamesHashThePathTextAsGiven) {
  const fs::path dir = "/c";
  const auto name = cn::record_file_path(dir, "codex", "/home/u/.codex/config.toml");
  // The first 8 hex digits of the SHA-256 of the path's text.
  EXPECT_EQ(name, dir / ("codex-" + vurn_core::sha256_hex("/home/u/.codex/config.toml").substr(0, 8) + ".json"));
  EXPECT_NE(name, cn::record_file_path(dir, "codex", "/home/u//.codex/config.toml"));
  EXPECT_NE(name, cn::record_file_path(dir, "codex", "/home/u/.codex/./config.toml"));
  // Bytes that are not UTF-8 are hashed as their replacement character.
  EXPECT_EQ(cn::record_file_path(dir, "claude", "/a/\xff"), cn::record_file_path(dir, "claude", "/a/\xef\xbf\xbd"));
  EXPECT_EQ(cn::prepared_file_path(name).extension(), ".prepared");
  EXPECT_EQ(cn::prepared_file_path(name).stem(), name.stem());
}

TEST(ConnectRecords, TheExtensionIsTheTextAfterALastDotThatDoesNotStartTheName) {
  struct Case {
    const char* name;
    std::optional<std::string_view> ext;
  };
  const Case cases[] = {{"codex-1.prepared", "prepared"}, {".prepared", std::nullopt}, {"..", "" },
                        {"a.b.change", "change"},        {"noext", std::nullopt},      {"x.", ""}};
  for (const auto& c : cases) EXPECT_EQ(cn::file_extension(c.name), c.ext) << c.name;
}

TEST(ConnectRecords, HeldCountsArePerThreadNeverNegativeAndGoneAtZero) {
  const fs::path p = "/c/codex-1.json";
  EXPECT_EQ(cn::count_file_in_change(p, 1), 1u);
  EXPECT_EQ(cn::count_file_in_change(p, 1), 2u);
  EXPECT_EQ(cn::count_file_in_change(p, -1), 1u);
  EXPECT_TRUE(cn::is_file_in_change(p));
  bool other_sees = true;
  std::thread([&] { other_sees = cn::is_file_in_change(p); }).join();
  EXPECT_FALSE(other_sees);
  EXPECT_EQ(cn::count_file_in_change(p, -1), 0u);
  EXPECT_FALSE(cn::is_file_in_change(p));
  EXPECT_EQ(cn::count_file_in_change(p, -1), 0u);
  EXPECT_FALSE(cn::is_file_in_change(p));
  EXPECT_EQ(cn::count_file_in_change(p, std::numeric_limits<std::int64_t>::max()),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(cn::count_file_in_change(p, std::numeric_limits<std::int64_t>::max()),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) * 2);
  EXPECT_EQ(cn::count_file_in_change(p, 5), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cn::count_file_in_change(p, std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{1} << 63));
  cn::count_file_in_change(p, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(cn::is_file_in_change(p));
}

TEST(ConnectRecords, AHeldRecordKeepsTheStateBeforeTheWholeChangeAndTheLatestAfter) {
  Folder f;
  const auto record = f.dir / "codex-1.json";
  ASSERT_FALSE(*cn::write_prepared_snapshot(record, {"/f", "b0", "a1", "r0", "r1"}));
  EXPECT_EQ(mode_of(cn::prepared_file_path(record)), 0600u);
  // Unheld: the next value replaces it whole.
  ASSERT_FALSE(*cn::write_prepared_snapshot(record, {"/f", "b1", "a2", "r1", "r2"}));
  EXPECT_EQ(cn::read_prepared_snapshot(record), (cn::Prepared{"/f", "b1", "a2", "r1", "r2"}));
  cn::count_file_in_change(record, 1);
  auto previous = cn::write_prepared_snapshot(record, {"/f", "b2", "a3", "r2", "r3"});
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, (cn::Prepared{"/f", "b1", "a2", "r1", "r2"}));
  EXPECT_EQ(cn::read_prepared_snapshot(record), (cn::Prepared{"/f", "b1", "a3", "r1", "r3"}));
  // Settling while held refreshes record_after from the record file and keeps the journal.
  vurn_test::put(record, "now");
  cn::settle_prepared_snapshot(record);
  EXPECT_EQ(cn::read_prepared_snapshot(record), (cn::Prepared{"/f", "b1", "a3", "r1", "now"}));
  cn::restore_prepared_snapshot(record, *previous);
  EXPECT_EQ(cn::read_prepared_snapshot(record), (cn::Prepared{"/f", "b1", "a2", "r1", "r2"}));
  cn::count_file_in_change(record, -1);
  cn::settle_prepared_snapshot(record);
  EXPECT_FALSE(fs::exists(cn::prepared_file_path(record)));
  cn::restore_prepared_snapshot(record, std::nullopt);  // a missing file is no error
  EXPECT_FALSE(fs::exists(cn::prepared_file_path(record)));
}

TEST(ConnectRecords, TheDamagedFilesAreJournalAndRecordFilesThatDoNotReadBack) {
  Folder f;
  const std::string good_record = *cn::record_to_json(sample_record());
  const std::string good_prepared = *cn::prepared_to_json({"/f", std::nullopt, "a", std::nullopt, std::nullopt});
  struct Case {
    const char* name;
    std::string content;
    bool damaged;
  };
  const Case cases[] = {
      {"paused.damaged", "[]", true},           {"pending.damaged", "[]", true},
      {"codex-1.prepared", "", true},           {"codex-2.prepared", good_prepared, false},
      {"codex.change", "{\"before\":7}", true}, {"claude.change", "{\"before\":[]}", false},
      {"codex-3.json", "{}", true},             {"codex-4.json", good_record, false},
      {"pending.json", "broken", false},        {"used.json", "broken", false},
      {"sessions.json", "broken", false},       {".prepared", "broken", false},
      {"connect.lock", "", false},              {"codex-5.json.1.2.tmp", "x", false},
  };
  for (const auto& c : cases) vurn_test::put(f.dir / c.name, c.content);
  std::vector<fs::path> want;
  for (const auto& c : cases) {
    EXPECT_EQ(cn::is_unreadable_journal_file(f.dir / c.name), c.damaged) << c.name;
    if (c.damaged) want.push_back(f.dir / c.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(cn::list_damaged_connect_files(f.dir), want);
  EXPECT_TRUE(cn::list_damaged_connect_files(f.dir / "missing").empty());
  EXPECT_EQ(cn::damaged_file_text(f.dir / "codex-3.json"), "Vurn's record can't be read");
  EXPECT_EQ(cn::damaged_file_text(f.dir / "codex.change"), "a change Vurn cut short can't be read");
  EXPECT_EQ(cn::damaged_file_text(f.dir / "pending.damaged"), "the list of waiting app changes can't be read");
  EXPECT_EQ(cn::damaged_file_text(f.dir / "paused.damaged"),
            "the list of apps to tick again when a model serves can't be read");
}

TEST(ConnectRecords, APausedListThatDoesNotParseIsMovedAsideAndReadsEmpty) {
  Folder f;
  EXPECT_TRUE(cn::read_paused_apps(f.dir).empty());
  ASSERT_TRUE(cn::write_paused_apps(f.dir, {{"codex", std::nullopt, "m", std::nullopt, {}}}));
  EXPECT_EQ(mode_of(f.dir / "paused.json"), 0600u);
  EXPECT_EQ(cn::read_paused_apps(f.dir).size(), 1u);
  vurn_test::put(f.dir / "paused.damaged", "older");
  vurn_test::put(f.dir / "paused.json", "[{\"tool\":1}]");
  Capture cap;
  EXPECT_TRUE(cn::read_paused_apps(f.dir).empty());
  EXPECT_FALSE(fs::exists(f.dir / "paused.json"));
  EXPECT_EQ(vurn_test::slurp(f.dir / "paused.damaged"), "[{\"tool\":1}]");
  auto warned = cap.at(Level::Warn, "the list of apps to tick again when a model serves can't be read; it's kept");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "vurn_core::connect");
  EXPECT_NE(warned[0].field("error"), nullptr);
  ASSERT_TRUE(cn::write_paused_apps(f.dir, {}));
  EXPECT_FALSE(fs::exists(f.dir / "paused.json"));
}

TEST(ConnectRecords, AnAppIsPausedEverywhereOnlyByAnEntryWithoutAProject) {
  Folder f;
  ASSERT_TRUE(cn::write_paused_apps(f.dir, {{"opencode", "/p", std::nullopt, std::nullopt, {}},
                                            {"codex", std::nullopt, std::nullopt, std::nullopt, {}}}));
  EXPECT_FALSE(cn::is_app_paused_everywhere(f.dir, "opencode"));
  EXPECT_TRUE(cn::is_app_paused_everywhere(f.dir, "codex"));
  EXPECT_FALSE(cn::is_app_paused_everywhere(f.dir, "claude"));
}

TEST(ConnectRecords, AFolderPutBackForShutdownStaysUntickedUnderAnySpelling) {
  Folder f;
  EXPECT_FALSE(cn::is_folder_unticked(f.state.unticked, f.dir));
  cn::note_folder_unticked(f.state.unticked, f.dir);
  EXPECT_TRUE(cn::is_folder_unticked(f.state.unticked, f.tmp.path() / "state//connect"));
  EXPECT_FALSE(cn::is_folder_unticked(f.state.unticked, f.tmp.path() / "state"));
}

}  // namespace
