#include "core/telemetry/diagnostics.hpp"

#include <gtest/gtest.h>

namespace {

using vurn_core::telemetry::diagnostics::find_value_end;
using vurn_core::telemetry::diagnostics::redact_lines;
using vurn_core::telemetry::diagnostics::redact_secrets;

TEST(RedactSecrets, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Addresses with credentials.
      {"pulling https://user:pa55@example.com:8443/v2/x?q=1 now", "pulling https://***@example.com:8443/v2/x?q=1 now"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"https://a@b@host/x", "https://***@host/x"},
      {"http://host rest@x", "http://host rest@x"},
      {R"({"url":"http://a:b@h"})", R"({"url":"http://***@h"})"},
      {"postgres://u:p@db/x?password=q&y=1 and ftp://x:y@z", "postgres://***@db/x?password=***&y=1 and ftp://***@z"},
      {"no scheme user:pass@host", "no scheme user:pass@host"},
      // Key words and values.
      {"password=hunter2 user=bob", "password=*** user=bob"},
      {"password=hun ter", "password=*** ter"},
      {"password=a\tb\nc d", "password=*** d"},
      {"TOKEN = abc", "TOKEN = ***"},
      {"passwd:x", "passwd:***"},
      {R"({"password":"hunter2","n":1})", R"({"password":"***","n":1})"},
      {R"(token: "abc def")", R"(token: "*** def")"},
      {"token=", "token="},
      {"key=&x=1", "key=&x=1"},
      {"credentials=abc", "credentials=abc"},
      {"token expired", "token expired"},
      {"the monkey keys", "the monkey keys"},
      {"x2token=abc mykey=1", "x2token=abc mykey=1"},
      {"my-key=1 my.key=2 my_key=3", "my-key=*** my.key=*** my_key=***"},
      {"secret_key=abc", "secret_key=***"},
      {"ключ=1 étoken=abc", "ключ=1 étoken=***"},
      {"(sig=zz) sig", "(sig=***) sig"},
      {"key=a,b}c'd", "key=***,b}c'd"},
      // Bearer and Basic prefixes.
      {"Authorization: Bearer abc.def-1 sent", "Authorization: Bearer *** sent"},
      {"authorization: Basic dXNlcjpw", "authorization: Basic ***"},
      {"authorization=BEARER x", "authorization=BEARER ***"},
      {"sent bearer abc123 to", "sent bearer *** to"},
      {"bearer ", "bearer "},
      {"bearer", "bearer"},
      // Query signatures and keys.
      {"GET /v1?api_key=XYZ&model=a", "GET /v1?api_key=***&model=a"},
      {"/o?X-Amz-Signature=abcdef&x=1", "/o?X-Amz-Signature=***&x=1"},
      {"/o?se=1&sig=abc%2F", "/o?se=1&sig=***"},
      {"", ""},
      {"plain line, nothing here", "plain line, nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.want) << c.in;
}

TEST(RedactSecrets, ValueEndAndLines) {
  EXPECT_EQ(find_value_end("abc def", 0), 3u);
  EXPECT_EQ(find_value_end("abc", 1), 3u);
  EXPECT_EQ(find_value_end("a\tb)", 0), 3u);
  EXPECT_EQ(redact_lines({"token=a", "ok", ""}), "token=***\nok\n\n");
  EXPECT_EQ(redact_lines({}), "");
}

}  // namespace
