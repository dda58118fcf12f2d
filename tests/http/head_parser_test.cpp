// The head parser of the server's requests and the client's replies: what a head says (start line,
// fields, a folded value joined, the body's framing, keep-alive), the heads it refuses and in what
// words, the limits, and the same outcome however the reads cut the bytes.

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "core/http/head_parser.hpp"

namespace vurn_test::http {
namespace {

using vurn_core::http::HeaderRef;
using vurn_core::http::detail::BodyFraming;
using vurn_core::http::detail::Head;
using vurn_core::http::detail::head_error_text;
using vurn_core::http::detail::HeadError;
using vurn_core::http::detail::HeadParser;
using Kind = HeadParser::Kind;

constexpr Kind kRequest = Kind::request;
constexpr Kind kReply = Kind::reply;

// What a head came to, in one line: the refusal's words, "need more", or the start line, the
// fields, the framing and whether the connection is kept, and the head's size when bytes follow it.
std::string outcome(HeadError e, const Head& h, const std::vector<HeaderRef>& fields, Kind kind, std::size_t input,
                    bool to_head = false) {
  if (e != HeadError::none) return head_error_text(e);
  std::string out =
      kind == kRequest ? std::string(h.method) + " " + std::string(h.target) : std::to_string(h.status);
  out += h.version == 11 ? " 1.1" : " 1.0";
  for (const HeaderRef& f : fields) out += " [" + std::string(f.name) + "=" + std::string(f.value) + "]";
  const BodyFraming framing = kind == kRequest ? vurn_core::http::detail::request_framing(h)
                                               : vurn_core::http::detail::reply_framing(h, to_head);
  switch (framing) {
    case BodyFraming::none: out += " no body"; break;
    case BodyFraming::length: out += " length " + std::to_string(*h.content_length); break;
    case BodyFraming::chunked: out += " chunked"; break;
    case BodyFraming::to_end: out += " to the end"; break;
  }
  out += h.keep_alive() && framing != BodyFraming::to_end ? " kept" : " closed";
  if (h.size != input) out += " head " + std::to_string(h.size);
  return out;
}

// Parses `pieces` as reads that bring them one after another (each parse sees all so far).
std::string parse(Kind kind, const std::vector<std::string>& pieces, std::size_t limit = 8192,
                  bool to_head = false) {
  HeadParser parser(kind, limit);
  std::vector<HeaderRef> fields;
  std::pmr::monotonic_buffer_resource folded;
  std::string bytes;
  HeadError e = HeadError::need_more;
  for (const std::string& piece : pieces) {
    bytes += piece;
    e = parser.parse(bytes, fields, folded);
    if (e != HeadError::need_more) break;
  }
  return outcome(e, parser.head(), fields, kind, bytes.size(), to_head);
}

std::string parse(Kind kind, const std::string& bytes, std::size_t limit = 8192, bool to_head = false) {
  return parse(kind, std::vector<std::string>{bytes}, limit, to_head);
}

TEST(HeadParser, TakesWhatARequestHeadSaysAndRefusesABrokenOneInItsWords) {
  const std::string get = "GET /a?b=c HTTP/1.1\r\n";
  const std::string post = "POST /v1/chat HTTP/1.1\r\n";
  struct Case {
    std::string head;
    std::string outcome;
  } cases[] = {
      {get + "Host: x\r\n\r\n", "GET /a?b=c 1.1 [Host=x] no body kept"},
      {"GET / HTTP/1.0\r\n\r\n", "GET / 1.0 no body closed"},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET / 1.0 [Connection=Keep-Alive] no body kept"},
      {get + "Connection: upgrade, CLOSE\r\n\r\n", "GET /a?b=c 1.1 [Connection=upgrade, CLOSE] no body closed"},
      {get + "Proxy-Connection: close\r\n\r\n", "GET /a?b=c 1.1 [Proxy-Connection=close] no body closed"},
      {get + "Connection: ,close,,\r\n\r\n", "GET /a?b=c 1.1 [Connection=,close,,] no body closed"},
      {get + "Connection: close keep\r\n\r\n", "bad value"},
      // Values: white space around them dropped, inside kept; empty; obs-text; HTAB.
      {get + "A:  b  c \t\r\nB:\r\nC: \xE2\x82\xAC\t!\r\n\r\n",
       "GET /a?b=c 1.1 [A=b  c] [B=] [C=\xE2\x82\xAC\t!] no body kept"},
      // A value folded over lines: its lines' words joined by one space; empty lines fold to none.
      {get + "A: one\r\n  two \r\n\tthree\r\nB: x\r\n\r\n", "GET /a?b=c 1.1 [A=one two three] [B=x] no body kept"},
      {get + "A:\r\n \r\n  two\r\n\r\n", "GET /a?b=c 1.1 [A=two] no body kept"},
      {get + " A: folded first\r\n\r\n", "bad field"},
      // The body's framing.
      {post + "Content-Length: 12\r\n\r\n", "POST /v1/chat 1.1 [Content-Length=12] length 12 kept"},
      {post + "Content-Length: 0\r\n\r\n", "POST /v1/chat 1.1 [Content-Length=0] no body kept"},
      {post + "Content-Length: 5, 5\r\ncontent-length: 5\r\n\r\n",
       "POST /v1/chat 1.1 [Content-Length=5, 5] [content-length=5] length 5 kept"},
      {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "multiple Content-Length"},
      {post + "Content-Length: 5,6\r\n\r\n", "multiple Content-Length"},
      {post + "Content-Length: 5,,5\r\n\r\n", "bad Content-Length"},
      {post + "Content-Length: \r\n\r\n", "bad Content-Length"},
      {post + "Content-Length: +5\r\n\r\n", "bad Content-Length"},
      {post + "Content-Length: 18446744073709551616\r\n\r\n", "bad Content-Length"},
      {post + "Content-Length: 18446744073709551615\r\n\r\n",
       "POST /v1/chat 1.1 [Content-Length=18446744073709551615] length 18446744073709551615 kept"},
      {post + "Transfer-Encoding: chunked\r\n\r\n", "POST /v1/chat 1.1 [Transfer-Encoding=chunked] chunked kept"},
      {post + "Transfer-Encoding: gzip, Chunked\r\n\r\n",
       "POST /v1/chat 1.1 [Transfer-Encoding=gzip, Chunked] chunked kept"},
      // Chunked only as the last coding; a list that is not one ends where it breaks.
      {post + "Transfer-Encoding: chunked, gzip\r\n\r\n",
       "POST /v1/chat 1.1 [Transfer-Encoding=chunked, gzip] no body kept"},
      {post + "Transfer-Encoding: chunked;q=1\r\n\r\n",
       "POST /v1/chat 1.1 [Transfer-Encoding=chunked;q=1] chunked kept"},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "bad Transfer-Encoding"},
      {post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "bad Transfer-Encoding"},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "bad Content-Length"},
      {post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
       "POST /v1/chat 1.1 [Transfer-Encoding=gzip] [Content-Length=5] length 5 kept"},
      // Bytes after the head are not the head's.
      {post + "Content-Length: 2\r\n\r\nhi", "POST /v1/chat 1.1 [Content-Length=2] length 2 kept head 45"},
      // Broken start lines and fields.
      {"get /a HTTP/1.1\r\n\r\n", "get /a 1.1 no body kept"},
      {"G(T / HTTP/1.1\r\n\r\n", "bad method"},
      {" / HTTP/1.1\r\n\r\n", "bad method"},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "bad method"},  // a TLS hello
      {"GET  / HTTP/1.1\r\n\r\n", "bad target"},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", "bad target"},
      {"GET /\xC3\xA9 HTTP/1.1\r\n\r\n", "GET /\xC3\xA9 1.1 no body kept"},
      {"GET / HTTP/2.0\r\n\r\n", "bad version"},
      {"GET / HTTP/1.1 \r\n\r\n", "bad version"},
      {"GET / http/1.1\r\n\r\n", "bad version"},
      {"GET / HTTP/1.1\n\n", "bad version"},
      {get + "Host : x\r\n\r\n", "bad field"},
      {get + ": x\r\n\r\n", "bad field"},
      {get + "Host\r\n\r\n", "bad field"},
      {get + "A: b\rc\r\n\r\n", "bad line ending"},
      {get + "A: b\nc\r\n\r\n", "bad value"},
      {get + "A: b\x01\r\n\r\n", "bad value"},
      {get + "A: b\r\n\rX", "bad line ending"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(kRequest, c.head), c.outcome) << c.head;
}

TEST(HeadParser, TakesWhatAReplyHeadSaysAndRefusesABrokenOneInItsWords) {
  struct Case {
    std::string head;
    std::string outcome;
    bool to_head = false;  // the reply to a HEAD request
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "200 1.1 [Content-Length=2] length 2 kept"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "200 1.1 [Transfer-Encoding=chunked] chunked kept"},
      // Neither: the body ends with the connection, which is not kept.
      {"HTTP/1.1 200 OK\r\n\r\n", "200 1.1 to the end closed"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", "200 1.0 [Content-Length=2] length 2 closed"},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n",
       "200 1.0 [Connection=keep-alive] [Content-Length=2] length 2 kept"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n",
       "200 1.1 [Connection=close] [Content-Length=2] length 2 closed"},
      // No body, whatever the fields say: interim replies, 204, 304 and the reply to a HEAD.
      {"HTTP/1.1 100 Continue\r\n\r\n", "100 1.1 no body kept"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "204 1.1 [Content-Length=5] no body kept"},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       "304 1.1 [Transfer-Encoding=chunked] no body kept"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "200 1.1 [Content-Length=9] no body kept", true},
      {"HTTP/1.1 200 OK\r\n\r\n", "200 1.1 no body kept", true},
      // The reason may be empty or hold any visible byte; the space before it may not go.
      {"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", "404 1.1 [Content-Length=0] no body kept"},
      {"HTTP/1.1 599 N\xC3\xA9\t ok\r\nContent-Length: 0\r\n\r\n", "599 1.1 [Content-Length=0] no body kept"},
      {"HTTP/1.1 200\r\n\r\n", "bad status"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "bad status"},
      {"HTTP/1.1 20x OK\r\n\r\n", "bad status"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", "bad reason"},
      {"HTTP/1.1 200 OK\rX\r\n\r\n", "bad line ending"},
      {"HTTP/1.1  200 OK\r\n\r\n", "bad status"},
      {"HTTP/1.2 200 OK\r\n\r\n", "bad version"},
      {"HTTP/1.1\t200 OK\r\n\r\n", "bad version"},
      {"ICY 200 OK\r\n\r\n", "bad version"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", "multiple Content-Length"},
      {"HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\n\r\n", "200 1.1 [X-A=a b] to the end closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(kReply, c.head, 8192, c.to_head), c.outcome) << c.head;
}

TEST(HeadParser, GivesTheSameOutcomeHoweverTheReadsCutTheHead) {
  // Every cut of each head into two reads, and one read a byte: the same outcome as whole, and
  // "need more" before the head is in. A start that is no request is refused with its first bytes.
  const std::string heads[] = {
      "POST /e HTTP/1.1\r\nHost: x\r\nA: one\r\n two\r\nContent-Length: 3\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
  };
  for (const std::string& head : heads) {
    const Kind kind = head.starts_with("HTTP/") ? kReply : kRequest;
    const std::string whole = parse(kind, head);
    const bool refused = whole.find(" 1.") == std::string::npos;
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
      // A refused head may be refused before its end.
      const std::string part = parse(kind, head.substr(0, cut));
      EXPECT_TRUE(part == "need more" || (refused && part == whole)) << head << " cut " << cut << ": " << part;
      EXPECT_EQ(parse(kind, {head.substr(0, cut), head.substr(cut)}), whole) << head << " cut " << cut;
    }
    std::vector<std::string> bytes;
    for (const char c : head) bytes.emplace_back(1, c);
    EXPECT_EQ(parse(kind, bytes), whole) << head;
  }
  EXPECT_EQ(parse(kRequest, std::vector<std::string>{"\x16\x03"}), "bad method");
  EXPECT_EQ(parse(kReply, std::vector<std::string>{"HTTP/1.1 2x"}), "need more");
  EXPECT_EQ(parse(kReply, std::vector<std::string>{"HTTP/1.1 2x O"}), "bad status");
}

TEST(HeadParser, TheLimitCountsTheWholeHead) {
  // A head of 100 bytes: taken at a limit of 100, refused at 99, whether it came in one read or
  // two; a head not ended is refused once its bytes reach the limit, and waited for below it.
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  const std::string head = start + std::string(100 - start.size() - 4, 'v') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 100u);
  const std::string taken = "GET / 1.1 [X=" + std::string(100 - start.size() - 4, 'v') + "] no body kept";
  EXPECT_EQ(parse(kRequest, head, 100), taken);
  EXPECT_EQ(parse(kRequest, head + "body bytes past the limit", 100), taken + " head 100");
  EXPECT_EQ(parse(kRequest, {head.substr(0, 60), head.substr(60)}, 100), taken);
  EXPECT_EQ(parse(kRequest, head, 99), "header limit exceeded");
  EXPECT_EQ(parse(kRequest, {head.substr(0, 60), head.substr(60)}, 99), "header limit exceeded");
  EXPECT_EQ(parse(kRequest, head.substr(0, 98), 99), "need more");
  EXPECT_EQ(parse(kRequest, head.substr(0, 99), 99), "header limit exceeded");
  EXPECT_EQ(parse(kRequest, {head.substr(0, 40), head.substr(40, 59)}, 99), "header limit exceeded");
  // A folded value joins to 4096 bytes at most.
  const std::string line(2048, 'a');
  EXPECT_EQ(parse(kRequest, start + line + "\r\n " + line.substr(1) + "\r\n\r\n", 64 * 1024),
            "GET / 1.1 [X=" + line + " " + line.substr(1) + "] no body kept");
  EXPECT_EQ(parse(kRequest, start + line + "\r\n " + line + "\r\n\r\n", 64 * 1024), "header limit exceeded");
  EXPECT_EQ(parse(kRequest, start + std::string(4097, 'a') + "\r\n b\r\n\r\n", 64 * 1024),
            "header limit exceeded");
}

}  // namespace
}  // namespace vurn_test::http
