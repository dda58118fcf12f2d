// The reply relay: the destination's body read chunk by chunk, through the reply's stages, onto
// the client's connection, with the keep-alive ping and the stall watchdog timed beside it.

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "core/runtime/time.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/bodies.hpp"
#include "core/serve/stages.hpp"

namespace vurn_core::serve {

namespace asio = boost::asio;

namespace {

// A whole reply of a declared, bounded length goes out in one write with its length.
bool fits_one_write(http::ClientResponse& upstream) {
  std::optional<std::uint64_t> declared;
  if (auto cl = upstream.headers().get("content-length")) declared = parse_content_length(*cl);
  return declared && *declared <= kWholeReplyLimit;
}

// The destination's whole body, gathered, then through the stages in one piece.
asio::awaitable<void> relay_whole_reply(http::ServerRequest& request, http::ServerResponse& response,
                                        http::ClientResponse& upstream, ReplyChain& chain, runtime::Clock& clock) {
  std::optional<http::GoneArm> gone;  // watched for only while the reply is not all here yet
  std::string body;
  std::optional<runtime::Instant> first_byte_at;
  http::ChunkArm chunk(upstream);  // polled and selected on again for each piece
  for (;;) {
    if (!chunk.poll()) {
      if (!gone) gone.emplace(request);
      if (co_await runtime::select(chunk, *gone) == 1) co_return;  // the client went away
    }
    auto& value = *chunk.value;
    if (!value) {
      chain.broke_off();
      response.close_connection();
      co_return;
    }
    if (!*value) break;
    if (!first_byte_at && !(*value)->empty()) first_byte_at = clock.now();
    if (body.empty()) {
      body = std::move(**value);
    } else {
      body += **value;
    }
  }
  if (first_byte_at && chain.outcome()) chain.outcome()->first_byte_came(*first_byte_at);
  chain.pass(body, true);
  chain.ended();
  (void)co_await response.write_all(std::move(body));
}

// An event stream, or a whole reply too long for one write: each chunk leaves as it comes.
class StreamRelay {
 public:
  StreamRelay(http::ServerRequest& request, http::ServerResponse& response, http::ClientResponse& upstream,
              ReplyChain& chain, bool streaming, std::optional<StallWatch> watch, StallHistory* stalls,
              runtime::Clock& clock)
      : request_(request),
        response_(response),
        upstream_(upstream),
        chain_(chain),
        streaming_(streaming),
        watch_(std::move(watch)),
        stalls_(stalls),
        clock_(clock),
        ping_(clock, clock.now() + kKeepAlivePeriod),
        stalled_(clock, clock.now()),
        next_(upstream) {
    if (!chain_.keep_alive()) ping_.disable();
    stalled_.disable();
  }

  asio::awaitable<void> run();

 private:
  // What woke the relay, in the order the arms are given to select.
  enum Arm : std::size_t { kUpstreamChunk = 0, kPingDue = 1, kStalled = 2, kClientGone = 3 };
  // What one turn gives the client: `out` (maybe nothing), and whether the reply ends with it;
  // `broken`: the reply broke off instead.
  struct Turn {
    std::string out;
    bool end = false;
    bool broken = false;
  };

  asio::awaitable<Arm> next_arm();
  Turn on_upstream_chunk();
  Turn on_ping_due();
  Turn on_stalled(const asio::any_io_executor& executor);
  asio::awaitable<bool> send(std::string& out, bool end);

  http::ServerRequest& request_;
  http::ServerResponse& response_;
  http::ClientResponse& upstream_;
  ReplyChain& chain_;
  const bool streaming_;
  std::optional<StallWatch> watch_;
  StallHistory* stalls_;
  runtime::Clock& clock_;
  runtime::SleepArm ping_;
  runtime::SleepArm stalled_;
  std::optional<http::GoneArm> gone_;  // watched for only once the relay has to wait
  http::ChunkArm next_;                // polled and selected on again for each chunk
  bool taken_ = false;                 // the look after the last chunk took the next one
  bool relayed_ = false;               // a chunk was written
};

// What the destination sent in one go leaves in one write: the head waits for the first chunk,
// and chunks at hand for the next, until the relay has to wait. An event stream's head goes out
// before the first wait (the first event may be long in coming); a whole reply's waits for its
// bytes, as its destination sends them at once.
asio::awaitable<void> StreamRelay::run() {
  response_.gather_writes();
  if (!co_await response_.start_stream()) co_return;
  for (;;) {
    const Arm arm = co_await next_arm();
    Turn turn;
    switch (arm) {
      case kClientGone: co_return;  // the destination's reply is dropped with the client
      case kStalled: {
        auto executor = co_await asio::this_coro::executor;
        turn = on_stalled(executor);
        break;
      }
      case kPingDue: turn = on_ping_due(); break;
      case kUpstreamChunk: turn = on_upstream_chunk(); break;
    }
    if (turn.broken) co_return;  // the connection closes without the last chunk: the client sees the break
    if (!turn.out.empty() && !co_await send(turn.out, turn.end)) co_return;  // the client went away
    if (turn.end) {
      chain_.ended();
      (void)co_await response_.finish();
      co_return;  // the finished-request record goes with the chain, once the client has the reply
    }
  }
}

// Bytes already here go on at once; the timers and the client are looked at when a wait begins
// (a client that went away meanwhile fails the next write).
asio::awaitable<StreamRelay::Arm> StreamRelay::next_arm() {
  if (std::exchange(taken_, false) || next_.poll()) co_return kUpstreamChunk;
  if ((streaming_ || relayed_) && !co_await response_.flush()) co_return kClientGone;
  if (!gone_) gone_.emplace(request_);
  const std::size_t which = co_await runtime::select(next_, ping_, stalled_, *gone_);
  co_return static_cast<Arm>(which);
}

StreamRelay::Turn StreamRelay::on_upstream_chunk() {
  Turn turn;
  auto& value = *next_.value;
  TranslationStage* translation = chain_.translation();
  if (!value) {
    if (!translation || !translation->upstream_failed(turn.out)) {
      chain_.broke_off();
      turn.broken = true;
      return turn;
    }
    // The translation told the break in the client's dialect: the reply ends with it.
    chain_.pass(turn.out, true, translation);
    turn.end = true;
    return turn;
  }
  if (!*value) {
    chain_.pass(turn.out, true);  // the destination's reply ended: what the stages hold goes on
    turn.end = true;
    return turn;
  }
  if (watch_) {
    watch_->frame(**value);
    if (auto d = watch_->deadline()) {
      stalled_.reset(*d);
      stalled_.enable();
    }
  }
  turn.out = std::move(**value);
  chain_.pass(turn.out, false);
  if (translation && translation->finished()) {
    std::string rest;  // the rest of the destination's reply is not needed
    chain_.pass(rest, true);
    turn.out += rest;
    turn.end = true;
  }
  return turn;
}

StreamRelay::Turn StreamRelay::on_ping_due() {
  Turn turn;
  ping_.reset(clock_.now() + kKeepAlivePeriod);
  if (chain_.keep_alive()->ping(turn.out)) chain_.pass(turn.out, false, chain_.keep_alive());
  return turn;
}

// No data for the idle limit after the model had started: the reply ends here.
StreamRelay::Turn StreamRelay::on_stalled(const asio::any_io_executor& executor) {
  Turn turn;
  handle_stalled_reply(watch_->context(), *stalls_, clock_, executor);
  turn.out = stalled_reply_event(watch_->context().dialect);
  chain_.pass(turn.out, true);
  turn.end = true;
  return turn;
}

// A chunk with more at hand behind it is held to leave with them; the last one before a wait
// leaves at once, from its own storage, with what is held.
asio::awaitable<bool> StreamRelay::send(std::string& out, bool end) {
  // The keep-alive counts the client's silence: upstream chunks that come to nothing here
  // (reasoning, comments, half lines) leave the client waiting all the same.
  if (chain_.keep_alive()) ping_.reset(clock_.now() + kKeepAlivePeriod);
  relayed_ = true;
  taken_ = !end && next_.poll();
  bool written;
  if (taken_ || end) {
    written = static_cast<bool>(co_await response_.write_chunk(out));
  } else {
    written = static_cast<bool>(co_await response_.write_chunk_and_flush(out));
  }
  if (!written) co_return false;
  upstream_.recycle(std::move(out));  // its storage takes the destination's next bytes
  co_return true;
}

}  // namespace

asio::awaitable<void> stream_client_reply(http::ServerRequest& request, http::ServerResponse& response,
                                          http::ClientResponse upstream, http::Headers headers, ReplyParts parts,
                                          runtime::Clock& clock) {
  // A view into the destination's head, which stays as it is while its body is read.
  const std::optional<std::string_view> content_type = upstream.headers().get("content-type");
  const bool streaming = is_streaming_content_type(content_type);
  response.set_status(upstream.status());
  if (content_type) response.headers().set("Content-Type", std::string(*content_type));
  response.headers().set_all(std::move(headers));

  ReplyChain chain(parts, content_type, streaming, clock);
  if (!streaming && fits_one_write(upstream)) {
    co_await relay_whole_reply(request, response, upstream, chain, clock);
    co_return;
  }
  std::optional<StallWatch> watch;
  if (streaming && parts.stall && parts.stalls) watch.emplace(std::move(*parts.stall), clock);
  StreamRelay relay(request, response, upstream, chain, streaming, std::move(watch), parts.stalls, clock);
  co_await relay.run();
}

}  // namespace vurn_core::serve
