// The decoder of chunked reply bodies: the same body however the reads cut the bytes, the bytes
// after the body left for whoever reads next, and a broken body refused at the byte that breaks it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/http/chunked_body.hpp"

namespace vurn_test::http {
namespace {

using vurn_core::http::detail::ChunkedBody;

struct Outcome {
  std::string body;
  std::size_t used = 0;  // bytes taken before the decoder stopped
  bool done = false;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Feeds `input` in the pieces `cuts` (ascending offsets) make, each piece with what was left over
// from the last, as a read buffer holds it.
Outcome decode(std::string_view input, const std::vector<std::size_t>& cuts, ChunkedBody decoder = ChunkedBody()) {
  Outcome out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (const std::size_t to : ends) {
    const std::size_t n = decoder.decode(input.substr(from, to - from), out.body);
    from += n;
    if (decoder.done() || decoder.error() != nullptr) break;
    EXPECT_EQ(from, to) << "a piece was not taken whole";
  }
  out.used = from;
  out.done = decoder.done();
  out.error = decoder.error() ? decoder.error() : "";
  return out;
}

// The pieces of every kind a read may bring: whole, cut once at each byte, cut at every byte.
std::vector<std::vector<std::size_t>> cuttings(std::size_t size) {
  std::vector<std::vector<std::size_t>> all{{}};
  for (std::size_t i = 0; i <= size; ++i) all.push_back({i});
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < size; ++i) every.push_back(i);
  all.push_back(every);
  return all;
}

TEST(ChunkedBody, GivesTheSameBodyHoweverTheReadsCutIt) {
  const std::string big(40000, 'x');
  struct Case {
    std::string input;
    std::string body;
    std::string after;  // bytes after the body's end
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"0\r\n\r\n", "", ""},
      {"A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", "0123456789abcdefghij", ""},
      {"00005\r\nhello\r\n000\r\n\r\n", "hello", ""},
      {"1F\r\n" + std::string(31, 'y') + "\r\n0\r\n\r\n", std::string(31, 'y'), ""},
      {"5;name\r\nhello\r\n0;last=1\r\n\r\n", "hello", ""},
      {"5 ; a = b ;c=\"q \\\" ; \\\\\"\t;d\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"5\r\nhel\r\n\r\n0\r\n\r\n", "hel\r\n", ""},
      {"3\r\nabc\r\n0\r\nExpires: never\r\nX-Folded: one\r\n  two\r\n\r\n", "abc", ""},
      {"3\r\nabc\r\n0\r\nX-Empty:\r\n\r\n", "abc", ""},
      {"2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "ok", "HTTP/1.1 200 OK\r\n"},
      {"9C40\r\n" + big + "\r\n9c40\r\n" + big + "\r\n0\r\n\r\n", big + big, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    const Outcome want{c.body, c.input.size() - c.after.size(), true, ""};
    const auto all = c.input.size() < 1000
                         ? cuttings(c.input.size())
                         : std::vector<std::vector<std::size_t>>{
                               {}, {3}, {6}, {7}, {20000}, {40006}, {40007, 40009}, {40012, 80020}};
    for (const auto& cuts : all) EXPECT_EQ(decode(c.input, cuts), want) << (cuts.empty() ? 0 : cuts[0]);
  }
}

TEST(ChunkedBody, RefusesABrokenBodyWhereverTheReadsCutIt) {
  struct Case {
    std::string input;
    std::string error;
    std::size_t at;  // the byte refused
  } cases[] = {
      {"zz\r\n", "bad chunk", 0},
      {"\r\n", "bad chunk", 0},
      {";a\r\nx\r\n0\r\n\r\n", "bad chunk", 0},
      {"-1\r\n", "bad chunk", 0},
      {"1_0\r\n", "bad chunk extension", 1},
      {"5 \r\nhello\r\n", "bad chunk extension", 2},
      {"5;\r\nhello\r\n", "bad chunk extension", 2},
      {"5;a=\r\nhello\r\n", "bad chunk extension", 4},
      {"5;a b\r\nhello\r\n", "bad chunk extension", 4},
      {"5;a=\"b\r\n\"\r\nhello\r\n", "bad chunk extension", 6},
      {"5;a=b,c\r\n", "bad chunk extension", 5},
      {"5\rhello", "bad line ending", 2},
      {"5\nhello", "bad chunk extension", 1},
      {"10000000000000000\r\n", "bad chunk", 16},
      {"FFFFFFFFFFFFFFFFF\r\n", "bad chunk", 16},
      {"5\r\nhelloX\r\n", "bad chunk", 8},
      {"5\r\nhello\rX", "bad chunk", 9},
      {"5\r\nhello\n0\r\n\r\n", "bad chunk", 8},
      {"0\r\nno colon\r\n\r\n", "bad field", 5},
      {"0\r\n: empty name\r\n\r\n", "bad field", 3},
      {"0\r\n folded first\r\n\r\n", "bad field", 3},
      {"0\r\nA: b\rc\r\n\r\n", "bad line ending", 8},
      {"0\r\n\rX", "bad line ending", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (const auto& cuts : cuttings(c.input.size())) {
      const Outcome got = decode(c.input, cuts);
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.used, c.at);
      EXPECT_FALSE(got.done);
    }
  }
}

TEST(ChunkedBody, ABodyCutShortIsNotDone) {
  const std::string input = "5;a=\"x\"\r\nhello\r\n0\r\nA: b\r\n\r\n";
  for (std::size_t n = 0; n < input.size(); ++n) {
    const Outcome got = decode(input.substr(0, n), {});
    EXPECT_FALSE(got.done) << n;
    EXPECT_EQ(got.error, "") << n;
    EXPECT_EQ(got.used, n);
  }
}

// Nothing but the limits bounds a chunk line or the trailers: the far end cannot make the reader
// hold more than that.
TEST(ChunkedBody, LinesAndTrailersAreBounded) {
  struct Case {
    std::string input;
    bool done;
  } cases[] = {
      {"5;" + std::string(6, 'e') + "\r\nhello\r\n0\r\n\r\n", true},  // ten bytes with the line's end
      {"5;" + std::string(7, 'e') + "\r\nhello\r\n0\r\n\r\n", false},
      {"0000000001\r\nx\r\n0\r\n\r\n", false},
      {"1\r\nx\r\n0\r\nA: 1234567890123\r\n\r\n", true},  // twenty trailer bytes with the empty line
      {"1\r\nx\r\n0\r\nA: 12345678901234\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (const auto& cuts : cuttings(c.input.size())) {
      const Outcome got = decode(c.input, cuts, ChunkedBody(10, 20));
      EXPECT_EQ(got.done, c.done);
      EXPECT_EQ(got.error, c.done ? "" : "header limit exceeded");
    }
  }
}

}  // namespace
}  // namespace vurn_test::http
