#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_sibling.hpp"
#include "core/json/file.hpp"
#include "core/foundation/atomic.hpp"

namespace fs = std::filesystem;
using vurn_test::slurp;
namespace json = vurn_core::json;
using vurn_core::CoreError;
using vurn_core::ErrorKind;
using vurn_core::Result;
using vurn_test::TempDir;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A document with a streaming writer.
struct Used {
  std::string app;
  std::uint64_t last;
};
void to_json(json::Writer& w, const Used& u) {
  w.begin_object().member("app", u.app).member("last_used_unix", u.last).key("tags").begin_array().end_array();
  w.end_object();
}

// A document whose writer can refuse.
struct Refusing {
  bool ok;
};
Result<void, json::Error> to_json(json::Writer& w, const Refusing& r) {
  if (!r.ok) return vurn_core::fail(json::make_error("key must be a string"));
  w.begin_object().member("ok", true).end_object();
  return {};
}

}  // namespace

TEST(WriteJsonFile, PrettyBytesAndModes) {
  TempDir dir;
  mode_t old = ::umask(022);
  json::Value session = json::object({{"schema_version", 3},
                                      {"identity", json::object({{"device_id", "d1"}, {"api_key", "k"}})},
                                      {"routes", json::object()},
                                      {"list", json::array({1, 2.0})}});
  auto a = vurn_core::json::write_json_file(dir / "session.json", session, true);
  auto b = vurn_core::json::write_json_file(dir / "state/desired.json", Used{"codex", 1700000000}, false);
  ::umask(old);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(slurp(dir / "session.json"),
            "{\n"
            "  \"schema_version\": 3,\n"
            "  \"identity\": {\n"
            "    \"device_id\": \"d1\",\n"
            "    \"api_key\": \"k\"\n"
            "  },\n"
            "  \"routes\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.0\n"
            "  ]\n"
            "}");
  EXPECT_EQ(slurp(dir / "state/desired.json"),
            "{\n  \"app\": \"codex\",\n  \"last_used_unix\": 1700000000,\n  \"tags\": []\n}");
  EXPECT_EQ(mode_of(dir / "session.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "state/desired.json"), 0644u);
}

TEST(WriteJsonFile, RenderFailureLeavesTheFile) {
  TempDir dir;
  std::ofstream(dir / "doc.json") << "old";
  auto r = vurn_core::json::write_json_file(dir / "doc.json", Refusing{false}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Json);
  EXPECT_EQ(r.error().text(), "json: key must be a string");
  EXPECT_EQ(slurp(dir / "doc.json"), "old");
  ASSERT_TRUE(vurn_core::json::write_json_file(dir / "doc.json", Refusing{true}, false));
  EXPECT_EQ(slurp(dir / "doc.json"), "{\n  \"ok\": true\n}");
}

TEST(WriteJsonFile, WriteFailureIsIoAndStaleSiblingIsSkipped) {
  TempDir dir;
  fs::create_directories(dir / "taken.json/x");  // a non-empty folder where the file should go
  auto r = vurn_core::json::write_json_file(dir / "taken.json", json::object(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The name the counter gives next already exists: the write takes the following one.
  std::string stale = "doc.json." + std::to_string(::getpid()) + "." +
                      std::to_string(vurn_test::next_temp_counter(dir.path())) + ".tmp";
  std::ofstream(dir / stale) << "stale";
  ASSERT_TRUE(vurn_core::json::write_json_file(dir / "doc.json", json::array(), false));
  EXPECT_EQ(slurp(dir / "doc.json"), "[]");
  EXPECT_EQ(slurp(dir / stale), "stale");
}

TEST(CoreErrorFromJson, KeepsThePosition) {
  auto parsed = json::parse("{\"a\": 1} x");
  ASSERT_FALSE(parsed);
  CoreError e = CoreError::json(parsed.error().text());
  EXPECT_EQ(e.kind(), ErrorKind::Json);
  EXPECT_EQ(e.text(), "json: " + parsed.error().text());
  EXPECT_NE(e.text().find(" at line 1 column"), std::string::npos);
}
