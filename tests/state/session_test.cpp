// session.json: its rendering, reading rules, owner-only mode, removal, and the build from
// Brennix's agent configuration.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/support/scoped_env.hpp"
#include "core/json/json.hpp"
#include "core/state/session.hpp"

namespace {

using namespace vurn_core::state::session;
namespace fs = std::filesystem;
using vurn_core::ErrorKind;

// Each text is in the exact form the renderer writes: two spaces of indent, empty lists and
// objects on one line, absent optional members left out, and no final newline. Routes are written
// even when empty. The second text carries the largest 64-bit number, which a double couldn't hold
// exactly. Tests below use the first two by index, so their order matters.
const char* const kRoundTrips[] = {
    // three identity members, no route, no first_config
    R"({
  "schema_version": 3,
  "identity": {
    "device_id": "dev-1",
    "api_key": "key",
    "api_url": "https://api.example"
  },
  "transport": {
    "kind": "zenoh",
    "endpoints": [],
    "username": "",
    "password": ""
  },
  "routes": {},
  "created_unix": 0
})",
    // every member
    R"({
  "schema_version": 3,
  "identity": {
    "device_id": "dev-1",
    "api_key": "key",
    "api_url": "https://api.example",
    "device_name": "desk",
    "org_id": "org"
  },
  "transport": {
    "kind": "zenoh",
    "endpoints": [
      "tls/r1:7447",
      "tls/r2:7447"
    ],
    "username": "u",
    "password": "p"
  },
  "routes": {
    "inbox": "i",
    "lifecycle": "l",
    "command_result": "c/{cid}",
    "model_status": "m",
    "deploy_progress": "d",
    "logs": "g",
    "metrics": "x",
    "model_results": "r/{mid}",
    "analytics": "a"
  },
  "created_unix": 18446744073709551615,
  "first_config": {
    "routing": {
      "kind": "local"
    },
    "n": [
      1,
      2.5,
      null
    ]
  }
})",
    // only `logs`
    R"({
  "schema_version": 3,
  "identity": {
    "device_id": "d",
    "api_key": "k",
    "api_url": "u",
    "org_id": "o"
  },
  "transport": {
    "kind": "other",
    "endpoints": [
      "e"
    ],
    "username": "",
    "password": ""
  },
  "routes": {
    "logs": "tavro/devices/d/logs"
  },
  "created_unix": 1765771511
})",
};

TEST(SessionDocument, RoundTripsByteForByte) {
  for (const char* doc : kRoundTrips) {
    auto s = parse_session(doc);
    ASSERT_TRUE(s) << s.error().text() << "\n" << doc;
    // Compares text and not values, so a change in member order, indent or number format fails
    // here even if the document would still read back the same.
    EXPECT_EQ(render_session(*s), doc);
  }
}

struct Case {
  const char* doc;
  const char* error;  // empty: reads
};

// Members that every case below shares, so that each case shows one difference.
std::string doc_with(const std::string& identity, const std::string& rest) {
  // Both arguments are pasted in as raw JSON text. rest must be empty or begin with a comma, and
  // it may repeat a member, which is how the duplicate identity case is built.
  return R"({"schema_version":3,"identity":)" + identity +
         R"(,"transport":{"kind":"zenoh","endpoints":[],"username":"","password":""})" + rest + "}";
}
const std::string kId = R"({"device_id":"d","api_key":"k","api_url":"u"})";

TEST(SessionDocument, ReadingRules) {
  // An empty second string means the document must read. Unknown members are ignored and null
  // counts as absent for optional members, yet "routes":null is refused although leaving routes
  // out is fine. 4294967296 is one more than a 32-bit schema version can hold.
  const std::pair<std::string, std::string> cases[] = {
      {doc_with(kId, R"(,"created_unix":1)"), ""},
      {doc_with(kId, R"(,"created_unix":1,"first_config":null,"extra":{"a":[1]})"), ""},
      {doc_with(R"({"device_id":"d","api_key":"k","api_url":"u","device_name":null,"more":1})",
                R"(,"created_unix":1)"),
       ""},
      {doc_with(kId, R"(,"routes":{"inbox":null,"unknown":5},"created_unix":1)"), ""},
      {doc_with(kId, ""), "missing field `created_unix`"},
      {doc_with(kId, R"(,"routes":null,"created_unix":1)"), "invalid type: null, expected struct Routes"},
      {doc_with(kId, R"(,"routes":{"logs":5},"created_unix":1)"), "invalid type: integer `5`, expected a string"},
      {doc_with(kId, R"(,"identity":{},"created_unix":1)"), "duplicate field `identity`"},
      {doc_with(R"({"device_id":"d","api_url":"u"})", R"(,"created_unix":1)"), "missing field `api_key`"},
      {doc_with(kId, R"(,"created_unix":-1)"), "invalid value: integer `-1`, expected u64"},
      {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":3,"identity":"x"})", "invalid type: string \"x\", expected struct Identity"},
      {R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u"},"transport":{"kind":"zenoh"}})",
       "missing field `endpoints`"},
      {"[", "EOF while parsing a list"},
      {"", "EOF while parsing a value"},
      {doc_with(kId, R"(,"created_unix":1)") + " x", "trailing characters"},
  };
  for (const auto& [doc, error] : cases) {
    auto s = parse_session(doc);
    if (error.empty()) {
      EXPECT_TRUE(s) << doc << "\n" << s.error().text();
      continue;
    }
    ASSERT_FALSE(s) << doc;
    // rfind with position 0 tests for a prefix, so the message may go on after the expected words,
    // for instance with the place of the error.
    EXPECT_EQ(s.error().text().rfind(error, 0), 0u) << doc << "\n" << s.error().text();
  }
}

// An absent routes member reads as a default Routes, and a null first_config leaves the optional
// empty rather than holding a JSON null.
TEST(SessionDocument, MissingRoutesAndNullFirstConfigReadAsAbsent) {
  auto s = parse_session(doc_with(kId, R"(,"created_unix":1,"first_config":null)"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->routes, Routes{});
  EXPECT_FALSE(s->first_config);
}

// Each test gets its own temporary folder, so a session file written by one test can't be seen by
// another.
class SessionFile : public ::testing::Test {
 protected:
  vurn_test::TempDir dir;
  fs::path file() const { return dir.path() / "session.json"; }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file when put returns. Earlier content is replaced, and binary mode keeps the bytes as given.
  void put(const std::string& bytes) { std::ofstream(file(), std::ios::binary) << bytes; }
};

TEST_F(SessionFile, WrittenOwnerOnlyAndLoadedBack) {
  auto s = parse_session(kRoundTrips[1]);
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_session(*s, dir.path()));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries. 0600 lets the owner read and
  // write and nobody else, which matters because the file holds the API key and the transport
  // password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = load_session(dir.path());
  ASSERT_TRUE(loaded);
  // The result has two layers: the outer one says whether loading worked, the inner one whether
  // there was a session. Both are checked before the double dereference below.
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, *s);
}

TEST_F(SessionFile, LoadOutcomes) {
  // A missing file is a success with no session inside, not an error, so callers can tell a new
  // device from a broken file.
  auto none = load_session(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // An empty file and a cut-off one are JSON errors. The third document is complete: replace(18,
  // 1, "2") overwrites the version digit, which follows the 18 characters {"schema_version": at
  // the start of the text.
  const std::pair<std::string, ErrorKind> bad[] = {
      {"", ErrorKind::Json},
      {R"({"schema_version":3,"identity":{"device_id")", ErrorKind::Json},
      {doc_with(kId, R"(,"created_unix":1)").replace(18, 1, "2"), ErrorKind::UnsupportedSessionSchema},
  };
  for (const auto& [content, kind] : bad) {
    put(content);
    auto r = load_session(dir.path());
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().kind(), kind) << r.error().text();
    EXPECT_TRUE(fs::exists(file()));  // never moved or removed
  }
  // Relies on the last turn of the loop having left the version 2 document in place.
  EXPECT_EQ(load_session(dir.path()).error().text(), "unsupported session schema: 2");

  fs::remove(file());
  // A folder at the file's path exists but can't be read as a file, so this must come out as an Io
  // error and not as a missing session.
  fs::create_directory(file());
  auto io = load_session(dir.path());
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), ErrorKind::Io);
}

// The second call finds no file and still succeeds, so removal can be repeated without checking
// first.
TEST_F(SessionFile, RemoveTwiceSucceeds) {
  put(kRoundTrips[0]);
  EXPECT_TRUE(remove_session(dir.path()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(remove_session(dir.path()));
}

// --- the build from an agent configuration -------------------------------------------------------

std::string config_with(const std::string& members) {
  // members is pasted in after a complete identity and transport, so it must be empty or begin
  // with a comma.
  return R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u"},)"
         R"("transport":{"kind":"zenoh","endpoints":["e"],"username":"","password":""})" +
         members + "}";
}

TEST(AgentConfig, BuildFailures) {
  // The messages show the order of the checks: schema version, identity and its members,
  // transport, its kind and credentials, then routes. The version must be the integer 3, so "3"
  // and 3.0 are both refused. The kind is case-sensitive, and username and password must be both
  // empty or both filled.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "unsupported session schema: none"},
      {"{}", "unsupported session schema: none"},
      {R"({"schema_version":"3"})", "unsupported session schema: \"3\""},
      {R"({"schema_version":3.0})", "unsupported session schema: 3.0"},
      {R"({"schema_version":2})", "unsupported session schema: 2"},
      {R"({"schema_version":3})", "onboarding: missing identity"},
      {R"({"schema_version":3,"identity":{"api_url":"u"}})", "onboarding: missing identity.device_id"},
      {R"({"schema_version":3,"identity":"x"})", "onboarding: missing identity.device_id"},
      {R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":""}})",
       "onboarding: missing identity.api_url"},
      {R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u"}})",
       "onboarding: missing transport"},
      {R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u"},)"
       R"("transport":{"kind":"zenoh","endpoints":[],"username":""}})",
       "onboarding: invalid transport: missing field `password`"},
      {R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u"},)"
       R"("transport":{"kind":"Zenoh","endpoints":[],"username":"","password":""}})",
       "onboarding: unsupported transport kind: Zenoh"},
      {R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u"},)"
       R"("transport":{"kind":"zenoh","endpoints":[],"username":"u","password":""}})",
       "onboarding: incomplete transport credentials: both username and password are required"},
      {R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u"},)"
       R"("transport":{"kind":"zenoh","endpoints":[],"username":"","password":"p"}})",
       "onboarding: incomplete transport credentials: both username and password are required"},
      {config_with(R"(,"routes":null)"), "onboarding: invalid routes: invalid type: null, expected struct Routes"},
      {config_with(R"(,"routes":{"inbox":1})"), "onboarding: invalid routes: invalid type: integer `1`, expected a string"},
  };
  for (const auto& [doc, error] : cases) {
    // Each document is valid JSON, so a failure below comes from the build and not from the
    // parser.
    auto value = vurn_core::json::parse(doc);
    ASSERT_TRUE(value) << doc;
    auto s = session_from_agent_config(*value, 5);
    ASSERT_FALSE(s) << doc;
    EXPECT_EQ(s.error().text(), error) << doc;
  }
}

TEST(AgentConfig, BuildsASession) {
  auto value = vurn_core::json::parse(
      R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u","device_name":"unknown",)"
      R"("org_id":""},"transport":{"kind":"zenoh","endpoints":["e"],"username":"a","password":"b","x":1},)"
      R"("routes":{"logs":"l","inbox":null},"routing":{"kind":"local"},"first_config":{}})");
  ASSERT_TRUE(value);
  auto s = session_from_agent_config(*value, 1234);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->schema_version, 3u);
  // The creation time is the second argument; nothing in the configuration supplies it.
  EXPECT_EQ(s->created_unix, 1234u);
  // The agent configuration writes a missing name as "unknown", and here its organisation is an
  // empty string. Both must become absent, not be kept as real values.
  EXPECT_FALSE(s->identity.device_name);
  EXPECT_FALSE(s->identity.org_id);
  EXPECT_EQ(s->transport.username, "a");
  EXPECT_EQ(s->routes.logs, "l");
  EXPECT_FALSE(s->routes.inbox);
  // The configuration contains a first_config member, but the build doesn't carry it over into the
  // session.
  EXPECT_FALSE(s->first_config);
}

TEST(AgentConfig, IdentityDocumentReadsBackTheSameIdentity) {
  const Identity identities[] = {
      {"d", "k", "u", std::nullopt, std::nullopt},
      {"d", "k", "u", std::string("desk"), std::string("org")},
  };
  for (const auto& id : identities) {
    auto doc = vurn_core::json::parse(config_with(""));
    ASSERT_TRUE(doc);
    // Replaces the identity that config_with put in, so the session is built from the converted
    // document alone.
    doc->set("identity", identity_to_document(id));
    auto s = session_from_agent_config(*doc, 0);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->identity, id);
  }
  // Pins the form for a missing name and organisation: "unknown" and null are written out, whereas
  // session.json leaves such members out. The loop above shows that both read back as absent.
  EXPECT_EQ(vurn_core::json::write_compact(identity_to_document(identities[0])),
            R"({"device_id":"d","device_name":"unknown","api_key":"k","api_url":"u","org_id":null})");
}

}  // namespace
