// What the serving proxy reads from a request and from a destination's answer: Host and Origin
// values, Content-Length, a peer's endpoint, the body's model, an upstream error body, and the
// event streams the reply layers re-cut. Nothing fails; the client's error reply is always a JSON
// error object with a message; the layers lose and add no byte of a stream that needs no rewrite.
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/bodies.hpp"
#include "core/serve/classify.hpp"
#include "core/serve/events.hpp"
#include "core/serve/forward.hpp"
#include "core/serve/peers.hpp"
#include "core/serve/route_headers.hpp"
#include "core/serve/stages.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vurn_core::serve;
  namespace json = vurn_core::json;
  const std::string_view in = vurn_fuzz::text(data, size);

  const vurn_core::http::HeaderRef host[] = {{"host", in}};
  (void)host_is_loopback(vurn_core::http::HeaderView(host));
  (void)is_loopback_origin(in);
  (void)parse_content_length(in);
  (void)endpoint_host_port(in);
  (void)peer_unreachable_message(in, PeerTrouble::Silent);
  (void)reply_error_code(in);
  (void)body_carries_media(in);
  (void)refused_setting_in_error(400, in, nullptr);
  (void)normalize_anthropic_error_events(in);

  auto parsed = json::parse(in);
  if (parsed) {
    (void)requested_model_name(&*parsed, {"m1", "m2"}, {{"m2", "alias"}});
    (void)classify_upstream_error(500, *parsed);
  }

  for (int status : {400, 429, 500, 503}) {
    HeldReply held{std::nullopt, status, std::string(in)};
    Reply r = unservable_request_reply(held, CorsContext{}, false);
    auto out = json::parse(r.body);
    if (!out) vurn_fuzz::fault("client error reply is not JSON", in, r.body);
    const json::Value* root = &*out;
    const json::Value* err = root->is_object() ? root->find("error") : nullptr;
    const json::Value* message = err ? err->find("message") : nullptr;
    if (!message || !message->is_string()) vurn_fuzz::fault("client error reply without a message", in, r.body);
    (void)unservable_request_reply(held, CorsContext{}, true);
  }

  // The stream layers, over the input cut in three.
  const std::size_t a = size / 3, b = 2 * size / 3;
  const std::string_view parts[] = {in.substr(0, a), in.substr(a, b - a), in.substr(b)};
  vurn_core::translate::openai_chat::ToolCallExtras extras;
  ChatStreamBody chat{&extras};
  AnthropicKeepAlive keep;
  std::string chat_out, keep_out;
  for (auto p : parts) {
    // The chat body rewrites the chunk it is given into what goes on.
    std::string chunk(p);
    chat.feed(chunk);
    chat_out += chunk;
    keep.feed(p, keep_out);
  }
  chat.finish(chat_out);
  keep.finish(keep_out);
  if (in.find("\"tool_calls\"") == std::string_view::npos && chat_out != in) {
    vurn_fuzz::fault("chat stream changed bytes it had no reason to", in, chat_out);
  }
  if (in.find("event: error") == std::string_view::npos && keep_out != in) {
    vurn_fuzz::fault("keep-alive changed bytes it had no reason to", in, keep_out);
  }

  // The same cuts through a chain of both stages, the last cut ending the reply.
  ReplyParts reply;
  reply.chat_stream = true;
  reply.anthropic = true;
  reply.tool_call_extras = &extras;
  ReplyChain chain(reply, true, vurn_core::runtime::Clock::system());
  std::string chain_out;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string chunk(parts[i]);
    chain.pass(chunk, i == 2);
    chain_out += chunk;
  }
  if (in.find("\"tool_calls\"") == std::string_view::npos && in.find("event: error") == std::string_view::npos &&
      chain_out != in) {
    vurn_fuzz::fault("reply stages changed bytes they had no reason to", in, chain_out);
  }
  return 0;
}
