// The connect folder's files: their exact text, what reading refuses, record names, the holds of
// multi-file changes, the damaged-file test and paused.json.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include "core/connect/connected.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/prepared.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/log.hpp"
#include "tests/connect/connect_test.hpp"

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

// The clean-up of kept texts as a change runs it: under its hold of the connect lock.
void remove_texts_under_lock(const fs::path& dir) {
  cn::ConnectLock lock({}, dir);
  ASSERT_TRUE(lock) << lock.error().text();
  cn::remove_unnamed_texts(lock, dir);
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
      {"a change file", cn::change_journal_to_json({{{"/f", std::nullopt, "/c/codex-1.json", "t"}}}),
       "{\n  \"before\": [\n    {\n      \"file\": \"/f\",\n      \"text\": null,\n"
       "      \"record\": \"/c/codex-1.json\",\n"
       "      \"record_text\": \"t\"\n    }\n  ]\n}"},
      {"waiting changes: part, dir and operation only when set, a connect's model always",
       cn::pending_list_to_json({bare, full}),
       "[\n  {\n    \"id\": \"\",\n    \"tool\": \"claude\",\n    \"change\": {\n"
       "      \"kind\": \"disconnect\"\n    },\n"
       "    \"since\": 7\n  },\n  {\n    \"id\": \"1-2\",\n    \"tool\": \"claude\",\n    \"part\": \"code\",\n"
       "    \"change\": {\n      \"kind\": \"connect\",\n      \"model\": null\n    },\n    \"since\": 9,\n"
       "    \"dir\": \"/p\",\n    \"operation\": {\n      \"id\": \"op\",\n      \"action\": \"change_model\",\n"
       "      \"from\": \"desktop\"\n    }\n  }\n]"},
      {"paused apps: empty files left out", cn::paused_list_to_json({paused_bare, paused_full}),
       "[\n  {\n    \"tool\": \"codex\"\n  },\n  {\n    \"tool\": \"opencode\",\n    \"project\": \"/p\",\n"
       "    \"model\": \"m\",\n    \"context\": 4096,\n    \"files\": [\n      {\n"
       "        \"path\": \"/p/opencode.json\"\n"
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
  EXPECT_EQ(cn::record_file_path(dir, "claude", "/a/\xff"),
            cn::record_file_path(dir, "claude", "/a/\xef\xbf\xbd"));
  EXPECT_EQ(cn::prepared_file_path(name).extension(), ".prepared");
  EXPECT_EQ(cn::prepared_file_path(name).stem(), name.stem());
}

TEST(ConnectRecords, TheExtensionIsTheTextAfterALastDotThatDoesNotStartTheName) {
  struct Case {
    const char* name;
    std::optional<std::string_view> ext;
  };
  const Case cases[] = {{"codex-1.prepared", "prepared"}, {".prepared", std::nullopt}, {"..", ""},
                        {"a.b.change", "change"},         {"noext", std::nullopt},     {"x.", ""}};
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
  ASSERT_FALSE(*cn::write_prepared_file(record, {"/f", "b0", "a1", "r0", "r1"}));
  EXPECT_EQ(mode_of(cn::prepared_file_path(record)), 0600u);
  // Unheld: the next value replaces it whole.
  ASSERT_FALSE(*cn::write_prepared_file(record, {"/f", "b1", "a2", "r1", "r2"}));
  EXPECT_EQ(cn::read_prepared_file(record), (cn::Prepared{"/f", "b1", "a2", "r1", "r2"}));
  cn::count_file_in_change(record, 1);
  auto previous = cn::write_prepared_file(record, {"/f", "b2", "a3", "r2", "r3"});
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, (cn::Prepared{"/f", "b1", "a2", "r1", "r2"}));
  EXPECT_EQ(cn::read_prepared_file(record), (cn::Prepared{"/f", "b1", "a3", "r1", "r3"}));
  // Settling while held refreshes record_after from the record file and keeps the journal.
  vurn_test::put(record, "now");
  cn::settle_prepared_file(record);
  EXPECT_EQ(cn::read_prepared_file(record), (cn::Prepared{"/f", "b1", "a3", "r1", "now"}));
  cn::restore_prepared_file(record, *previous);
  EXPECT_EQ(cn::read_prepared_file(record), (cn::Prepared{"/f", "b1", "a2", "r1", "r2"}));
  cn::count_file_in_change(record, -1);
  cn::settle_prepared_file(record);
  EXPECT_FALSE(fs::exists(cn::prepared_file_path(record)));
  cn::restore_prepared_file(record, std::nullopt);  // a missing file is no error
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
      {"paused.damaged", "[]", true},
      {"pending.damaged", "[]", true},
      {"codex-1.prepared", "", true},
      {"codex-2.prepared", good_prepared, false},
      {"codex.change", "{\"before\":7}", true},
      {"claude.change", "{\"before\":[]}", false},
      {"codex-3.json", "{}", true},
      {"codex-4.json", good_record, false},
      {"pending.json", "broken", true},
      {"paused.json", "[]", false},
      {"used.json", "broken", false},
      {"sessions.json", "broken", false},
      {".prepared", "broken", false},
      {"connect.lock", "", false},
      {"codex-5.json.1.2.tmp", "x", false},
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
  // The lists, named as soon as they are damaged, by what they hold.
  EXPECT_EQ(cn::damaged_file_text(f.dir / "pending.json"), "the list of waiting app changes can't be read");
  EXPECT_EQ(cn::damaged_file_text(f.dir / "paused.json"),
            "the list of apps to tick again when a model serves can't be read");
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

namespace {

// An app file's text past the size that is kept apart, each line numbered so that two differ.
std::string large_text(char mark) {
  std::string t;
  for (int i = 0; t.size() < cn::kKeptTextMinBytes + 100; ++i)
    t += "[profiles.p" + std::to_string(i) + "]\nmodel = \"" + mark + std::to_string(i) + "\"\n";
  return t;
}

template <class T>
bool reads_as(const std::string& text, const fs::path& dir, const T& want) {
  auto got = cn::parse_connect_file<T>(text, dir);
  return got && *got == want;
}

std::vector<fs::path> kept_texts(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (cn::is_kept_text_name(e.path().filename().string())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ConnectRecords, ALargeTextIsKeptOnceBesideItsFileAndReadsBackOnlyAsItsDigestSays) {
  const std::string a = large_text('a');
  const std::string b = large_text('b');
  cn::Record record = sample_record();
  record.original = a;
  record.written = b;
  struct Case {
    const char* what;
    std::function<vurn_core::Result<std::string, vurn_core::CoreError>(const fs::path&)> write;
    std::function<bool(const std::string&, const fs::path&)> reads_back;
    std::vector<std::string> kept;  // the texts kept apart
  };
  const cn::Prepared prepared{"/f", a, b, "r", std::nullopt};
  const cn::ChangeJournal snapshot{
      {{"/f", a, "/c/codex-1.json", "t"}, {"/g", std::nullopt, "/c/codex-2.json", "u"}}};
  const Case cases[] = {
      {"a record",
       [&](const fs::path& d) { return cn::record_file_text(d, record); },
       [&](const std::string& t, const fs::path& d) { return reads_as<cn::Record>(t, d, record); },
       {a, b}},
      {"a prepared file",
       [&](const fs::path& d) { return cn::prepared_file_text(d, prepared); },
       [&](const std::string& t, const fs::path& d) { return reads_as<cn::Prepared>(t, d, prepared); },
       {a, b}},
      {"a change file",
       [&](const fs::path& d) { return cn::change_journal_file_text(d, snapshot); },
       [&](const std::string& t, const fs::path& d) { return reads_as<cn::ChangeJournal>(t, d, snapshot); },
       {a}},
  };
  for (const auto& c : cases) {
    Folder f;
    fs::create_directories(f.dir);
    auto text = c.write(f.dir);
    ASSERT_TRUE(text) << c.what << ": " << text.error().text();
    EXPECT_LT(text->size(), 1000u) << c.what << " holds no copy: " << *text;
    EXPECT_NE(text->find("\"sha256\": \"" + vurn_core::sha256_hex(a) + "\""), std::string::npos) << *text;
    std::vector<fs::path> want;
    want.reserve(c.kept.size());
    for (const auto& k : c.kept) want.push_back(cn::kept_text_path(f.dir, vurn_core::sha256_hex(k)));
    std::sort(want.begin(), want.end());
    ASSERT_EQ(kept_texts(f.dir), want) << c.what;
    for (const auto& k : c.kept)
      EXPECT_EQ(vurn_test::slurp(cn::kept_text_path(f.dir, vurn_core::sha256_hex(k))), k);
    EXPECT_EQ(mode_of(want.front()), 0600u) << c.what;
    EXPECT_TRUE(c.reads_back(*text, f.dir)) << c.what;
    EXPECT_FALSE(c.reads_back(*text, f.tmp.path())) << c.what << ": read where its texts are not";
    // Written again, the text files stay as they are and the file's text is the same.
    auto again = c.write(f.dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);
    EXPECT_EQ(kept_texts(f.dir), want);

    // A text file that no longer holds its digest's text is a damaged file, never another text.
    const fs::path first = cn::kept_text_path(f.dir, vurn_core::sha256_hex(a));
    std::string changed = a;
    changed[10] = changed[10] == 'x' ? 'y' : 'x';
    for (const auto& damage : {std::optional<std::string>(changed), std::optional<std::string>(a.substr(1)),
                               std::optional<std::string>()}) {
      if (damage)
        vurn_test::put(first, *damage);
      else
        fs::remove(first);
      EXPECT_FALSE(c.reads_back(*text, f.dir)) << c.what;
    }
    vurn_test::put(first, a);
    EXPECT_TRUE(c.reads_back(*text, f.dir)) << c.what;
  }

  // Small texts stay inside, in the form records always had.
  Folder f;
  fs::create_directories(f.dir);
  EXPECT_EQ(*cn::record_file_text(f.dir, sample_record()), *cn::record_to_json(sample_record()));
  EXPECT_TRUE(kept_texts(f.dir).empty());
  // Named texts never read without their folder, and a name must be a digest.
  const std::string named = *cn::record_file_text(f.dir, record);
  EXPECT_FALSE(cn::parse_connect_file<cn::Record>(named));
  const std::string bad =
      "{\"tool\":\"codex\",\"path\":\"/p\",\"written\":{\"sha256\":\"../x\"},\"prior\":{},\"keys\":[]}";
  auto refused = cn::parse_connect_file<cn::Record>(bad, f.dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("`sha256` isn't 64 lower-case hexadecimal digits"), std::string::npos)
      << refused.error().text();
  // A record whose text is gone is one the folder lists as damaged.
  vurn_test::put(f.dir / "codex-1.json", named);
  fs::remove(cn::kept_text_path(f.dir, vurn_core::sha256_hex(a)));
  EXPECT_EQ(cn::list_damaged_connect_files(f.dir), std::vector<fs::path>{f.dir / "codex-1.json"});
}

// Under one hold of the connect lock a text file found whole is not hashed again while it stands
// as it was then; one replaced under the hold, or changed in place once the hold is given back,
// is found damaged.
TEST(ConnectRecords, AKeptTextFoundWholeIsCheckedAgainOnceReplacedOrOnceTheHoldEnds) {
  const std::string a = large_text('a');
  cn::Record record = sample_record();
  record.written = a;
  Folder f;
  fs::create_directories(f.dir);
  const std::string named = *cn::record_file_text(f.dir, record);
  const fs::path kept = cn::kept_text_path(f.dir, vurn_core::sha256_hex(a));
  std::string changed = a;
  changed[10] = changed[10] == 'x' ? 'y' : 'x';
  {
    cn::ConnectLock lock({}, f.dir);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(reads_as<cn::Record>(named, f.dir, record));
    EXPECT_TRUE(reads_as<cn::Record>(named, f.dir, record)) << "read again as it stands";
    vurn_test::put(f.tmp.path() / "other", changed);
    fs::rename(f.tmp.path() / "other", kept);
    EXPECT_FALSE(cn::parse_connect_file<cn::Record>(named, f.dir)) << "replaced by a file of its size";
    vurn_test::put(kept, a);
    EXPECT_TRUE(reads_as<cn::Record>(named, f.dir, record));
  }
  // In place, its size and modification time kept: the next hold hashes it again.
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  vurn_test::put(kept, changed);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, kept.c_str(), times, 0), 0);
  cn::ConnectLock lock({}, f.dir);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(cn::parse_connect_file<cn::Record>(named, f.dir));
}

TEST(ConnectRecords, TextsNoFileNamesGoAndEveryNamedOneStays) {
  Folder f;
  fs::create_directories(f.dir);
  const std::string a = large_text('a'), b = large_text('b'), c = large_text('c'), d = large_text('d'),
                    e = large_text('e');
  cn::Record record = sample_record();
  record.written = a;
  // Named by a record; by the record text a prepared file holds; by a change file; by nothing.
  vurn_test::put(f.dir / "codex-1.json", *cn::record_file_text(f.dir, record));
  record.written = b;
  vurn_test::put(f.dir / "codex-2.prepared",
                 *cn::prepared_file_text(f.dir, {"/f", std::nullopt, std::nullopt,
                                                 *cn::record_file_text(f.dir, record), std::nullopt}));
  vurn_test::put(f.dir / "codex.change", *cn::change_journal_file_text(f.dir, {{{"/f", c, "/r", std::nullopt}}}));
  ASSERT_TRUE(cn::record_file_text(f.dir, [&] {
    cn::Record r = sample_record();
    r.written = d;
    r.original = e;
    return r;
  }()));
  vurn_test::put(f.dir / "notes.text", "not a kept text");
  ASSERT_EQ(kept_texts(f.dir).size(), 5u);
  remove_texts_under_lock(f.dir);
  std::vector<fs::path> want;
  for (const auto* t : {&a, &b, &c}) want.push_back(cn::kept_text_path(f.dir, vurn_core::sha256_hex(*t)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept_texts(f.dir), want);
  EXPECT_TRUE(fs::exists(f.dir / "notes.text"));
  // A record that can't be read keeps what it may name.
  fs::remove(f.dir / "codex.change");
  vurn_test::put(f.dir / "codex-3.json", "{\"broken\": \"" + vurn_core::sha256_hex(c) + "\"");
  remove_texts_under_lock(f.dir);
  EXPECT_EQ(kept_texts(f.dir), want);
  fs::remove(f.dir / "codex-3.json");
  fs::remove(f.dir / "codex-1.json");
  fs::remove(f.dir / "codex-2.prepared");
  remove_texts_under_lock(f.dir);
  EXPECT_TRUE(kept_texts(f.dir).empty());
}

TEST(ConnectRecords, AJournalSettledInAChangeWithItsTextsKeptApartIsTheFileItsValueWrites) {
  Folder f;
  fs::create_directories(f.dir);
  const auto record = f.dir / "codex-1.json";
  const std::string a = large_text('a'), b = large_text('b');
  cn::count_file_in_change(record, 1);
  ASSERT_FALSE(*cn::write_prepared_file(record, {"/f", a, b, "r0", std::nullopt}));
  for (const std::optional<std::string>& now :
       {std::optional<std::string>("{\"now\": \"\\u00e9\xc3\xa9\\n\"}"), std::optional<std::string>()}) {
    if (now)
      vurn_test::put(record, *now);
    else
      fs::remove(record);
    cn::settle_prepared_file(record);
    const cn::Prepared want{"/f", a, b, "r0", now};
    EXPECT_EQ(vurn_test::slurp(cn::prepared_file_path(record)), *cn::prepared_file_text(f.dir, want));
    EXPECT_EQ(cn::read_prepared_file(record), want);
  }
  cn::count_file_in_change(record, -1);
}

TEST(ConnectRecords, TheListNamesAKeptEarlierTextWithoutReadingIt) {
  Folder f;
  fs::create_directories(f.dir);
  const std::string a = large_text('a'), b = large_text('b');
  const fs::path config = f.tmp.path() / "config.toml";
  vurn_test::put(config, b);
  struct Case {
    const char* what;
    std::optional<std::string> original;
    bool kept;
  };
  const Case cases[] = {
      {"an earlier text kept apart", a, true},
      {"an earlier text inside the record", "model = \"x\"\n", false},
      {"no earlier file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    cn::Record r = sample_record();
    r.path = config.string();
    r.original = c.original;
    r.written = b;
    const fs::path record = f.dir / "codex-1.json";
    vurn_test::put(record, *cn::record_file_text(f.dir, r));
    const fs::path earlier = cn::kept_text_path(f.dir, vurn_core::sha256_hex(a));
    // The earlier text's file no longer holds it: whoever reads the whole record finds that.
    if (c.kept) vurn_test::put(earlier, "damaged");
    EXPECT_EQ(cn::read_connect_record<cn::Record>(record).has_value(), !c.kept) << c.what;
    auto listed = cn::list_connected_apps(f.dir);
    ASSERT_TRUE(listed) << c.what;
    ASSERT_EQ(listed->size(), 1u) << c.what;
    const auto& app = listed->front();
    EXPECT_EQ(app.state, cn::AppState::Connected) << c.what;
    EXPECT_EQ(app.record.written, b) << c.what;
    EXPECT_EQ(app.original_kept, c.kept ? std::optional<std::string>(vurn_core::sha256_hex(a)) : std::nullopt)
        << c.what;
    EXPECT_EQ(app.record.original, c.kept ? std::optional<std::string>("") : c.original) << c.what;
    if (c.kept) vurn_test::put(earlier, a);
    fs::remove(record);
  }
}

namespace {

// The folder lists a record as damaged when a text it keeps apart holds any bytes but its digest's
// text, wherever in a large text the damage lies, however the text file went wrong, under the hold
// of the connect lock as without it; a whole one leaves the record off the list.
TEST(ConnectRecords, ARecordIsDamagedWhenAKeptTextHoldsAnyBytesButItsDigestsText) {
  std::string a;
  for (int i = 0; a.size() < 200 * 1024; ++i) a += "[profiles.p" + std::to_string(i) + "]\nmodel = \"m\"\n";
  const std::string b = large_text('b');
  cn::Record record = sample_record();
  record.original = a;
  record.written = b;
  Folder f;
  fs::create_directories(f.dir);
  const fs::path record_file = f.dir / "codex-1.json";
  vurn_test::put(record_file, *cn::record_file_text(f.dir, record));
  const fs::path kept = cn::kept_text_path(f.dir, vurn_core::sha256_hex(a));
  auto flipped = [&](std::size_t at) {
    std::string t = a;
    t[at] = t[at] == 'x' ? 'y' : 'x';
    return std::optional<std::string>(t);
  };
  const std::vector<std::optional<std::string>> damages = {
      flipped(3), flipped(64 * 1024), flipped(a.size() - 1), a.substr(0, a.size() - 1), a + "\n", std::nullopt};
  for (bool held : {false, true}) {
    std::optional<cn::ConnectLock> lock;
    if (held) lock.emplace(cn::JobContext{}, f.dir);
    for (const auto& damage : damages) {
      if (damage)
        vurn_test::put(kept, *damage);
      else
        fs::remove(kept);
      EXPECT_EQ(cn::list_damaged_connect_files(f.dir), std::vector<fs::path>{record_file})
          << (damage ? damage->size() : 0) << " bytes, held " << held;
    }
    vurn_test::put(kept, a);
    EXPECT_TRUE(cn::list_damaged_connect_files(f.dir).empty()) << "held " << held;
  }
}

}  // namespace
