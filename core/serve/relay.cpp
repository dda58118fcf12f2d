#include "core/serve/relay.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <memory>
#include <memory_resource>
#include <span>
#include <utility>

#include "core/runtime/time.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/bodies.hpp"
#include "core/serve/stages.hpp"

namespace vurn_core::serve {

namespace asio = boost::asio;

namespace {

// A relay's state lives in the request's storage rather than in its coroutine's frame: a frame
// larger than Asio keeps for reuse (about 1 KiB) would be a heap allocation of its own for every
// reply, and the stages alone are most of that. The coroutine holds it and ends it.
struct Unplace {
  std::pmr::memory_resource* storage;
  template <class T>
  void operator()(T* p) const {
    std::pmr::polymorphic_allocator<>(storage).delete_object(p);
  }
};
template <class T>
using Placed = std::unique_ptr<T, Unplace>;

template <class T, class... Args>
Placed<T> place(std::pmr::memory_resource& storage, Args&&... args) {
  return Placed<T>(std::pmr::polymorphic_allocator<>(&storage).new_object<T>(std::forward<Args>(args)...),
                   Unplace{&storage});
}

// A whole reply of a declared, bounded length goes out in one write with its length.
bool fits_one_write(http::ClientResponse& upstream) {
  std::optional<std::uint64_t> declared;
  if (auto cl = upstream.headers().get("content-length")) declared = parse_content_length(*cl);
  return declared && *declared <= kWholeReplyLimit;
}

// A whole reply's state. The destination's response goes last, after the chain.
struct WholeReply {
  WholeReply(http::ClientResponse response, ReplyParts& parts, runtime::Clock& clock)
      : upstream(std::move(response)), chain(parts, parts.streaming, clock), chunk(upstream) {}

  http::ClientResponse upstream;
  ReplyChain chain;
  std::optional<http::GoneArm> gone;  // watched for only while the reply is not all here yet
  http::ChunkArm chunk;               // polled and selected on again for each piece
};

// The destination's whole body, gathered, then through the stages in one piece.
asio::awaitable<void> relay_whole_reply(http::ServerRequest& request, http::ServerResponse& response,
                                        Placed<WholeReply> reply, runtime::Clock& clock) {
  ReplyChain& chain = reply->chain;
  http::ChunkArm& chunk = reply->chunk;
  std::string body;
  std::optional<runtime::Instant> first_byte_at;
  for (;;) {
    if (!chunk.poll()) {
      if (!reply->gone) reply->gone.emplace(request);
      if (co_await runtime::select(chunk, *reply->gone) == 1) co_return;  // the client went away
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
      reply->upstream.recycle(std::move(**value));
    }
  }
  if (first_byte_at && chain.outcome()) chain.outcome()->first_byte_came(*first_byte_at);
  chain.pass(body, true);
  chain.ended();
  // Written from here, so that its storage takes the destination's next reply.
  if (co_await response.write_all_from(body)) reply->upstream.recycle(std::move(body));
}

// An event stream, or a whole reply too long for one write: each chunk leaves as it comes. The
// relay's state and what each of its arms does; `relay_stream` selects over the arms.
class StreamRelay {
 public:
  // What woke the relay, in the order of `arms()`.
  enum Arm : std::size_t { kUpstreamChunk = 0, kPingDue = 1, kStalled = 2, kClientGone = 3 };
  // What one turn gives the client: `out` (maybe nothing), and whether the reply ends with it;
  // `broken`: the reply broke off instead.
  struct Turn {
    std::string out;
    bool end = false;
    bool broken = false;
  };

  StreamRelay(http::ServerRequest& request, http::ClientResponse upstream, ReplyParts& parts,
              runtime::Clock& clock);

  // Bytes already here go on at once: the timers and the client are looked at only when a wait
  // begins (a client that went away meanwhile fails the next write).
  bool chunk_at_hand() { return std::exchange(taken_, false) || next_.poll(); }
  // An event stream's head goes out before the first wait (the first event may be long in
  // coming); a whole reply's waits for its bytes, as its destination sends them at once.
  bool flush_before_wait() const { return streaming_ || relayed_; }
  std::span<runtime::Arm* const> arms();
  Turn take(Arm arm, const asio::any_io_executor& executor);
  // Before `out` is written: true when it is held to leave with what follows (more bytes at
  // hand, or the reply's end), false when it leaves at once, from its own storage, with what is
  // held.
  bool hold_for_more(bool end);
  // The written chunk's storage takes the destination's next bytes.
  void recycle(std::string out) { upstream_.recycle(std::move(out)); }
  ReplyChain& chain() { return chain_; }

 private:
  Turn on_upstream_chunk();
  Turn on_ping_due();
  Turn on_stalled(const asio::any_io_executor& executor);

  http::ClientResponse upstream_;  // first made and last gone, after the chain
  http::ServerRequest& request_;
  runtime::Clock& clock_;
  const bool streaming_;
  LineJudgement judged_;  // the stall watch's and the meter's, so made before either
  ReplyChain chain_;
  std::optional<StallWatch> watch_;
  StallHistory* stalls_;
  runtime::SleepArm ping_;
  runtime::SleepArm stalled_;
  std::optional<http::GoneArm> gone_;  // watched for only once the relay has to wait
  http::ChunkArm next_;                // polled and selected on again for each chunk
  std::array<runtime::Arm*, 4> arms_{};
  bool taken_ = false;     // the look after the last chunk took the next one
  bool relayed_ = false;   // a chunk was written
  bool draining_ = false;  // the translated reply is whole; the destination's rest is dropped
};

// The parts, with the relay's line judgement for the stages that share it.
ReplyParts& shared_judgement(ReplyParts& parts, LineJudgement& judged) {
  parts.line_judgement = &judged;
  return parts;
}

StreamRelay::StreamRelay(http::ServerRequest& request, http::ClientResponse upstream, ReplyParts& parts,
                         runtime::Clock& clock)
    : upstream_(std::move(upstream)),
      request_(request),
      clock_(clock),
      streaming_(parts.streaming),
      chain_(shared_judgement(parts, judged_), streaming_, clock),
      stalls_(parts.stalls),
      ping_(clock, clock.now() + kKeepAlivePeriod),
      stalled_(clock, clock.now()),
      next_(upstream_) {
  if (streaming_ && parts.stall && parts.stalls) watch_.emplace(std::move(*parts.stall), clock, &judged_);
  if (!chain_.keep_alive()) ping_.disable();
  stalled_.disable();
}

std::span<runtime::Arm* const> StreamRelay::arms() {
  if (!gone_) gone_.emplace(request_);
  arms_ = {&next_, &ping_, &stalled_, &*gone_};
  return arms_;
}

StreamRelay::Turn StreamRelay::take(Arm arm, const asio::any_io_executor& executor) {
  switch (arm) {
    case kPingDue: return on_ping_due();
    case kStalled: return on_stalled(executor);
    case kUpstreamChunk: return on_upstream_chunk();
    case kClientGone: break;
  }
  return Turn{};
}

StreamRelay::Turn StreamRelay::on_upstream_chunk() {
  Turn turn;
  auto& value = *next_.value;
  if (draining_) {
    // The client has its whole reply; the reply ends with the destination's, failed or not.
    turn.end = !value || !*value;
    if (!turn.end) upstream_.recycle(std::move(**value));
    return turn;
  }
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
    // The translated reply is whole: what the stages hold goes on now. Where the translation
    // asks for it, the rest of the destination's reply is read and dropped, so that its
    // connection ends cleanly (and is kept for the next request) rather than being cut mid-reply;
    // otherwise the client's reply ends here, whatever the destination still holds back.
    std::string rest;
    chain_.pass(rest, true);
    turn.out += rest;
    if (!translation->reads_rest_when_finished()) {
      turn.end = true;
      return turn;
    }
    draining_ = true;
    ping_.disable();
    stalled_.disable();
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

bool StreamRelay::hold_for_more(bool end) {
  // The keep-alive counts the client's silence: upstream chunks that come to nothing here
  // (reasoning, comments, half lines) leave the client waiting all the same.
  if (chain_.keep_alive()) ping_.reset(clock_.now() + kKeepAlivePeriod);
  relayed_ = true;
  taken_ = !end && next_.poll();
  return taken_ || end;
}

// What the destination sent in one go leaves in one write: the head waits for the first chunk,
// and chunks at hand for the next, until the relay has to wait.
asio::awaitable<void> relay_stream(http::ServerResponse& response, Placed<StreamRelay> placed) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  StreamRelay& relay = *placed;
  response.gather_writes();
  if (!co_await response.start_stream()) co_return;
  for (;;) {
    auto arm = StreamRelay::kUpstreamChunk;
    if (!relay.chunk_at_hand()) {
      if (relay.flush_before_wait() && !co_await response.flush()) co_return;  // the client went away
      arm = static_cast<StreamRelay::Arm>(co_await runtime::select(relay.arms()));
    }
    if (arm == StreamRelay::kClientGone) co_return;  // the destination's reply is dropped with the client
    StreamRelay::Turn turn = relay.take(arm, executor);
    if (turn.broken) co_return;  // the connection closes without the last chunk: the client sees the break
    if (!turn.out.empty()) {
      bool written;
      if (relay.hold_for_more(turn.end)) {
        written = static_cast<bool>(co_await response.write_chunk(turn.out));
      } else {
        written = static_cast<bool>(co_await response.write_chunk_and_flush(turn.out));
      }
      if (!written) co_return;  // the client went away
      relay.recycle(std::move(turn.out));
    }
    if (turn.end) {
      relay.chain().ended();
      (void)co_await response.finish();
      co_return;  // the finished-request record goes with the chain, once the client has the reply
    }
  }
}

}  // namespace

// Not a coroutine itself: the status is set and the relay's state made here, and the relay's
// coroutine is the reply's only frame.
asio::awaitable<void> stream_client_reply(http::ServerRequest& request, http::ServerResponse& response,
                                          http::ClientResponse upstream, ReplyParts parts, runtime::Clock& clock) {
  response.set_status(upstream.status());
  std::pmr::memory_resource& storage = request.storage();
  if (!parts.streaming && fits_one_write(upstream)) {
    return relay_whole_reply(request, response, place<WholeReply>(storage, std::move(upstream), parts, clock),
                             clock);
  }
  return relay_stream(response, place<StreamRelay>(storage, request, std::move(upstream), parts, clock));
}

}  // namespace vurn_core::serve
