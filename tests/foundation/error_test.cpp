/*
 * Pins down how CoreError values render, compare and expose their payloads, and how an
 * HttpFailure's message and cause list fold into one line. Three of the tests are tables: each row
 * builds its input with a literal expected text, and a loop compares the two, so a change of
 * wording in the library must be matched here. The other two check what the text alone can't show:
 * the system code, the category, the sizes and the status. Nothing is shared between tests, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "core/foundation/error.hpp"

using vurn_core::CoreError;
using vurn_core::ErrorKind;
using vurn_core::HttpFailure;

namespace {

// Kind and text are stated apart from the error, so a factory that gives the right text under the
// wrong kind still fails its row.
struct TextCase {
  const char* name;
  CoreError error;
  ErrorKind kind;
  std::string text;
};

}  // namespace

TEST(CoreError, EveryKindRendersItsText) {
  // The largest 64-bit value, 18446744073709551615, would show up a size that was narrowed or made
  // signed on its way to the text. An empty API text still leaves the space after the status
  // ("control api: 404 "). The artifact_store and no_artifact rows share the prefix "artifact
  // store: ", so there only the kind tells them apart, and app_change leaves its first argument
  // out of the text.
  const TextCase cases[] = {
      {"io", CoreError::io_errno(ENOENT), ErrorKind::Io, "io: No such file or directory"},
      {"io with own text", CoreError::io(std::make_error_code(std::errc::io_error), "disk gone"),
       ErrorKind::Io, "io: disk gone"},
      {"http", CoreError::http({"request failed", {"connect refused"}}), ErrorKind::Http,
       "http: request failed: connect refused"},
      {"json", CoreError::json("trailing characters at line 1 column 3"), ErrorKind::Json,
       "json: trailing characters at line 1 column 3"},
      {"checksum", CoreError::checksum_mismatch("llama.tar.gz"), ErrorKind::ChecksumMismatch,
       "checksum mismatch for llama.tar.gz"},
      {"size", CoreError::size_mismatch("model.gguf", 18446744073709551615ull, 0),
       ErrorKind::SizeMismatch, "size mismatch for model.gguf: expected 18446744073709551615, got 0"},
      {"cancelled", CoreError::cancelled(), ErrorKind::Cancelled, "cancelled"},
      {"control api", CoreError::brennix_api(503, "unavailable"), ErrorKind::BrennixApi,
       "control api: 503 unavailable"},
      {"control api empty text", CoreError::brennix_api(404, ""), ErrorKind::BrennixApi,
       "control api: 404 "},
      {"zenoh", CoreError::zenoh("session closed"), ErrorKind::Zenoh, "zenoh: session closed"},
      {"invalid command", CoreError::invalid_command("no pipeline"), ErrorKind::InvalidCommand,
       "invalid command: no pipeline"},
      {"onboarding", CoreError::onboarding("missing identity.api_key"), ErrorKind::Onboarding,
       "onboarding: missing identity.api_key"},
      {"schema", CoreError::unsupported_session_schema("2"), ErrorKind::UnsupportedSessionSchema,
       "unsupported session schema: 2"},
      {"not onboarded", CoreError::not_onboarded(), ErrorKind::NotOnboarded, "not onboarded"},
      {"platform", CoreError::unsupported_platform("systemd user manager"),
       ErrorKind::UnsupportedPlatform, "unsupported on this platform: systemd user manager"},
      {"store", CoreError::artifact_store("unsupported manifest schema: 2 (want 1)"),
       ErrorKind::ArtifactStore, "artifact store: unsupported manifest schema: 2 (want 1)"},
      {"no artifact", CoreError::no_artifact("llama-cpp/b1/linux-x64: no artifact for x in the store"),
       ErrorKind::NoArtifact, "artifact store: llama-cpp/b1/linux-x64: no artifact for x in the store"},
      {"other", CoreError::other("llm port 8150 is already in use by another process"),
       ErrorKind::Other, "llm port 8150 is already in use by another process"},
      {"app change", CoreError::app_change("config_unreadable", "can't read settings.json"),
       ErrorKind::AppChange, "can't read settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    // The fmt formatter and the stream operator are separate ways to the same text, so each is
    // compared with the literal on its own.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.text);
  }
}

// Causes are joined with ": " from the outermost inwards, and each is added only if it says
// something new. In the row with three DNS causes, "dns error: no such host" is added, "no such
// host" is already in the text and drops out, and "timeout" is still added after it. An empty
// cause leaves no trailing ": " behind.
TEST(CoreError, HttpCauseChainKeepsEachLayerOnce) {
  struct Case {
    HttpFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {{"error sending request", {}}, "http: error sending request"},
      // The only cause repeats text already present: only the outer text remains.
      {{"error sending request: connection refused", {"connection refused"}},
       "http: error sending request: connection refused"},
      {{"error sending request", {"client error (Connect)", "tcp connect error", "Connection refused"}},
       "http: error sending request: client error (Connect): tcp connect error: Connection refused"},
      // A deeper cause contained in a nearer one is skipped, later new ones still appended.
      {{"request failed", {"dns error: no such host", "no such host", "timeout"}},
       "http: request failed: dns error: no such host: timeout"},
      {{"x", {""}}, "http: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoreError::http(c.failure).text(), c.text);
  }
}

// Being "not found" follows from the stored code and not from the words: the last check uses the
// same message as ENOENT, but in an error made by other(), and must be false.
TEST(CoreError, IoKeepsTheSystemCode) {
  auto e = CoreError::io_errno(ENOENT);
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.io_code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(CoreError::io_errno(EACCES).is_not_found());
  EXPECT_FALSE(CoreError::other("No such file or directory").is_not_found());
}

// Equality takes in more than the rendered text: two app changes with the message "m" differ by
// category alone, and two artifact errors that both render as "artifact store: x" differ by kind
// alone.
TEST(CoreError, PayloadsAndEquality) {
  auto a = CoreError::app_change("config_write_failed", "m");
  // category() is a C string, so the characters must be compared; EXPECT_EQ would compare the
  // addresses.
  EXPECT_STREQ(a.category(), "config_write_failed");
  EXPECT_EQ(a, CoreError::app_change("config_write_failed", "m"));
  EXPECT_NE(a, CoreError::app_change("config_changed", "m"));
  EXPECT_NE(CoreError::artifact_store("x"), CoreError::no_artifact("x"));
  // The two sizes differ so that swapping expected and got would be noticed.
  auto s = CoreError::size_mismatch("f", 10, 9);
  EXPECT_EQ(s.expected(), 10u);
  EXPECT_EQ(s.got(), 9u);
  EXPECT_EQ(CoreError::brennix_api(401, "t").status(), 401);
}

TEST(CoreError, HttpCauseAlreadyContainedIsSkipped) {
  // A cause adds nothing when the text so far holds it as a contiguous run of bytes (an empty
  // cause always, a longer one never).
  struct Case {
    const char* cause;
    const char* message;
    std::string text;
  };
  // "ac" is added although both letters occur in "abc", because they are not next to each other
  // there, and "B" is added because the search minds upper and lower case.
  const Case cases[] = {
      {"", "", "http: "},           {"", "abc", "http: abc"},         {"abc", "abc", "http: abc"},
      {"b", "abc", "http: abc"},    {"abcd", "abc", "http: abc: abcd"}, {"ac", "abc", "http: abc: ac"},
      {"B", "abc", "http: abc: B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoreError::http({c.message, {c.cause}}).text(), c.text) << c.cause << " in " << c.message;
  }
}
