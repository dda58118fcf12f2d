// model-settings.json: saving with the context range, removal of empty records, reading rules,
// and a damaged file that blocks saving.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/state/model_settings.hpp"

namespace {

using namespace vurn_core::state::model_settings;
namespace fs = std::filesystem;
using vurn_test::slurp;
using vurn_core::log::Capture;
using vurn_core::log::Level;

class ModelSettingsFile : public ::testing::Test {
 protected:
  vurn_test::TempDir dir;
  fs::path file() const { return model_settings_path(dir.path()); }
  // The call is qualified because this member hides the helper of the same name.
  void put(const std::string& bytes) { vurn_test::put(file(), bytes); }
};

// Unset members are left out, not written as null. A context of 0 is a set value and is written,
// so {} and {"context":0} stay distinct. Reading it back succeeds because the range is checked
// when saving, not when reading.
TEST(ModelSettingsRecord, WritesOnlyWhatIsSet) {
  // The braces give context, fit_more_context and keep_loaded, in that order.
  const std::pair<ModelSettings, const char*> cases[] = {
      {{}, "{}"},
      {{std::nullopt, false, true}, R"({"keep_loaded":true})"},
      {{std::nullopt, true, false}, R"({"fit_more_context":true})"},
      {{8192u, false, false}, R"({"context":8192})"},
      {{0u, true, true}, R"({"context":0,"fit_more_context":true,"keep_loaded":true})"},
  };
  for (const auto& [settings, text] : cases) {
    EXPECT_EQ(vurn_core::json::write_compact(to_json(settings)), text);
    auto back = vurn_core::json::parse(text);
    ASSERT_TRUE(back);
    auto read = read_model_settings(*back, vurn_core::json::Mode::Text);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, settings);
  }
}

TEST(ModelSettingsRecord, ReadingRules) {
  // An empty second text means the document must read. A repeated model id is accepted, but a
  // repeated member inside one record is not. The array form may be short, as [16384,true] is, but
  // a fourth element is refused. Null is allowed for context and refused for the booleans.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":{"context":null,"x":[1]}})", ""},
      {R"({"a":{"context":500}})", ""},
      {R"({"a":{"context":4294967295}})", ""},
      {R"({"a":[16384,true]})", ""},
      {R"({"a":{"keep_loaded":true},"a":{"context":2048}})", ""},
      {"", "EOF while parsing a value"},
      {"not json", "expected ident"},
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"a":{"fit_more_context":null}})", "invalid type: null, expected a boolean"},
      {R"({"a":{"context":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"a":{"context":1,"context":2}})", "duplicate field `context`"},
      {R"({"a":null})", "invalid type: null, expected struct ModelSettings"},
      {R"({"a":[1,true,false,4]})", "trailing characters"},
  };
  for (const auto& [doc, error] : cases) {
    auto map = parse_model_settings(doc);
    if (!*error) {
      EXPECT_TRUE(map) << doc << ": " << map.error().text();
      continue;
    }
    ASSERT_FALSE(map) << doc;
    EXPECT_EQ(map.error().text().rfind(error, 0), 0u) << doc << ": " << map.error().text();
  }
  auto later = parse_model_settings(R"({"a":{"keep_loaded":true},"a":{"context":2048}})");
  ASSERT_TRUE(later);
  // The later record replaces the earlier one whole and is not merged with it: keep_loaded from
  // the first is back to false.
  EXPECT_EQ(later->at("a"), (ModelSettings{2048u, false, false}));
  auto by_hand = parse_model_settings(R"({"a":{"context":500}})");
  ASSERT_TRUE(by_hand);
  // 500 is below the smallest context that saving accepts, yet a value already in the file is read
  // unchanged.
  EXPECT_EQ(by_hand->at("a").context, 500u);
}

TEST_F(ModelSettingsFile, SaveLoadAndRemove) {
  Capture logs;
  EXPECT_TRUE(load_model_settings(dir.path()).empty());
  EXPECT_TRUE(logs.records().empty());

  // 1024 here and 1048576 below are the two ends of the accepted range; the next test refuses 1023
  // and 1048577, their outer neighbours.
  ASSERT_TRUE(save_model_settings(dir.path(), "p1", {1024u, false, false}));
  EXPECT_EQ(slurp(file()), "{\n  \"p1\": {\n    \"context\": 1024\n  }\n}");
  ASSERT_TRUE(save_model_settings(dir.path(), "p2", {1048576u, true, true}));
  auto map = load_model_settings(dir.path());
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("p2"), (ModelSettings{1048576u, true, true}));

  // Saving a record with nothing set removes the entry. The file stays, holding an empty object
  // once the last entry is gone, and removing an id that was never stored succeeds as well.
  ASSERT_TRUE(save_model_settings(dir.path(), "p1", {}));
  ASSERT_TRUE(save_model_settings(dir.path(), "p2", {}));
  EXPECT_EQ(slurp(file()), "{}");
  ASSERT_TRUE(save_model_settings(dir.path(), "never-set", {}));
  EXPECT_EQ(slurp(file()), "{}");
}

TEST_F(ModelSettingsFile, ContextOutsideTheRangeIsRefusedWithoutTouchingTheFile) {
  // The spacing and the unknown member make any rewrite visible, so the byte comparison after the
  // loop proves that a refused save wrote nothing.
  put("{\"p\": {\"keep_loaded\": true, \"junk\": 1}}");
  for (std::uint32_t context : {0u, 1023u, 1048577u, 4294967295u}) {
    auto r = save_model_settings(dir.path(), "p", {context, false, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vurn_core::ErrorKind::Other);
    // K means 1024 here, so 1024K is 1048576.
    EXPECT_EQ(r.error().text(), "context size " + std::to_string(context) + " is outside 1K to 1024K");
  }
  EXPECT_EQ(slurp(file()), "{\"p\": {\"keep_loaded\": true, \"junk\": 1}}");
  // an unknown member is lost at the next save
  ASSERT_TRUE(save_model_settings(dir.path(), "q", {std::nullopt, true, false}));
  auto map = load_model_settings(dir.path());
  EXPECT_EQ(map.at("p"), (ModelSettings{std::nullopt, false, true}));
  EXPECT_EQ(slurp(file()).find("junk"), std::string::npos);
}

// Loading carries on without settings, but saving refuses: writing a map that starts from nothing
// would wipe out the records still in the damaged text.
TEST_F(ModelSettingsFile, DamagedFileIsLoggedAndBlocksSaving) {
  // An empty file counts as damaged, whereas a missing one is a quiet, empty start.
  for (const char* damaged : {"", "{", "{\"p\":{\"fit_more_context\":null}}"}) {
    put(damaged);
    // Created anew in each round, so the single expected warning belongs to this text alone.
    Capture logs;
    EXPECT_TRUE(load_model_settings(dir.path()).empty());
    auto warns = logs.at(Level::Warn, "model settings not read; using none");
    ASSERT_EQ(warns.size(), 1u) << damaged;
    EXPECT_EQ(warns[0].target, "vurn_core::state::model_settings");
    ASSERT_NE(warns[0].field("error"), nullptr);
    EXPECT_EQ(warns[0].field("error")->rfind("json: ", 0), 0u);

    auto r = save_model_settings(dir.path(), "p", {4096u, false, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vurn_core::ErrorKind::Json);
    // The bytes stay as they were, so the file can still be repaired by hand.
    EXPECT_EQ(slurp(file()), damaged);
  }
}

}  // namespace
