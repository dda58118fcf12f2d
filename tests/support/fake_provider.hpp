#pragma once

// A stand-in for an OpenAI-compatible HTTP service on 127.0.0.1: a cloud provider, or this
// computer's model engine. It answers from a script of replies (whole or streamed chunk by
// chunk, any status), can hold a reply back until the test releases it (a stalled head, a
// stream that waits between chunks), can cut a stream short, and records every request it saw.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "core/http/headers.hpp"
#include "core/http/server.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_test {

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  vurn_core::http::Headers headers;
  // Whole replies: one piece. Streams: each piece goes out as one chunk.
  std::vector<std::string> chunks = {R"({"id":"c1","object":"chat.completion","choices":[]})"};
  bool streamed = false;
  bool hold_head = false;      // waits for release() before the head
  bool hold_chunks = false;    // waits for release() before every chunk after the first
  bool cut = false;            // ends the connection after the chunks, without the last chunk
  // Answers as soon as the head is in and leaves the body unread, as the serving proxy turns away
  // a body it has no room for now; the rule is not asked.
  bool before_body = false;
};

// A chat-completions event stream of `n` content deltas and "[DONE]".
FakeReply chat_stream_reply(std::size_t n, std::string_view text = "tok");
// {"error":{"message":...,"type":...}} with that status.
FakeReply error_reply_of(int status, std::string_view message, std::string_view type = "error");

struct SeenRequest {
  std::string method;
  std::string target;
  vurn_core::http::Headers headers;
  std::string body;
};

// Decides a reply from the request itself, ahead of the script; none lets the script answer.
using ReplyRule = std::function<std::optional<FakeReply>(const SeenRequest&)>;

// The language-model server's refusal of a request whose tool or reply schemas hold a limit its grammar
// compiler does not take (tests/support/engine_grammar.hpp): 400 "Failed to initialize samplers:
// failed to parse grammar" to the whole request, on each of its routes.
ReplyRule refuses_schemas_it_cannot_compile();

class FakeProvider {
 public:
  explicit FakeProvider(boost::asio::any_io_executor executor);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies are taken in order; the last one stays for every later request.
  void script(std::vector<FakeReply> replies);
  // Consulted for every request before the script.
  void set_rule(ReplyRule rule);
  // Lets one held reply go on by one step.
  void release();
  // Stops listening: later connections are refused.
  void stop_listening();

  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;
  // Streams that ended because the reader went away before their end.
  std::size_t abandoned_streams() const;
  // Streams written to their end, the last chunk included.
  std::size_t finished_streams() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<vurn_core::http::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace vurn_test
