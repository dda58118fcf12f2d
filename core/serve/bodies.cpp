#include "core/serve/bodies.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/time.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/classify.hpp"
#include "core/serve/events.hpp"
#include "core/serve/marker.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace vurn_core::serve {

namespace asio = boost::asio;

bool is_streaming_content_type(std::optional<std::string_view> content_type) {
  return content_type && is_visible_ascii(*content_type) && content_type->starts_with("text/event-stream");
}

// ---- Chat-completions body -----------------------------------------------------------------------

namespace {
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
constexpr std::string_view kToolCallsText = "\"tool_calls\"";
constexpr Marker kToolCalls{kToolCallsText};
constexpr std::size_t kMaxToolSlots = 1023;
}  // namespace

bool ChatStreamBody::passes(std::string_view chunk) const {
  return buffer_.empty() && chunk.ends_with('\n') && !kToolCalls.in(chunk);
}

void ChatStreamBody::feed(std::string& chunk) {
  if (passes(chunk)) return;
  // The held part of a line never has a line end: the lines that end in this chunk are the held
  // part and the chunk up to its last line end.
  const std::size_t lf = chunk.rfind('\n');
  if (lf == std::string::npos) {
    buffer_.append(chunk);
    chunk.clear();
    if (buffer_.size() > kMaxLine) chunk.swap(buffer_);
    return;
  }
  const std::string_view lines(chunk.data(), lf + 1);
  // A tool call's name may begin in the held part and end in the chunk.
  constexpr std::size_t kJoint = kToolCallsText.size() - 1;
  char joint[2 * kJoint];
  const std::size_t held = std::min(buffer_.size(), kJoint);
  const std::size_t from_chunk = std::min(lines.size(), kJoint);
  buffer_.copy(joint, held, buffer_.size() - held);
  lines.copy(joint + held, from_chunk);
  if (!kToolCalls.in(buffer_) && !kToolCalls.in(lines) && !kToolCalls.in(std::string_view(joint, held + from_chunk))) {
    // The lines stay where they are, after the held part; only the part after them is kept.
    const std::size_t before = buffer_.size();
    if (before > 0) chunk.insert(0, buffer_);
    buffer_.assign(chunk, before + lf + 1);
    chunk.resize(before + lf + 1);
    return;
  }
  buffer_.append(lines);
  std::string out;
  const std::string_view complete(buffer_);
  std::size_t start = 0;
  while (start < complete.size()) {
    std::size_t end = complete.find('\n', start);
    end = end == std::string_view::npos ? complete.size() : end + 1;
    out += handle_line(complete.substr(start, end - start));
    start = end;
  }
  buffer_.assign(chunk, lf + 1);
  chunk.swap(out);
}

void ChatStreamBody::finish(std::string& out) {
  if (!buffer_.empty()) out += handle_line(buffer_);
  buffer_.clear();
}

std::string ChatStreamBody::handle_line(std::string_view line) {
  if (line.size() <= 4 || !line.starts_with("data:") || !kToolCalls.in(line)) {
    return std::string(line);
  }
  std::string_view ending;
  if (line.ends_with("\r\n")) {
    ending = "\r\n";
  } else if (line.ends_with('\n')) {
    ending = "\n";
  }
  std::string_view data = line.substr(5);
  while (!data.empty() && is_ascii_space(data.front())) data.remove_prefix(1);
  while (!data.empty() && is_ascii_space(data.back())) data.remove_suffix(1);
  auto parsed = json::parse(data);
  if (!parsed || !parsed->is_object()) return std::string(line);
  json::Value* choices = parsed->find("choices");
  if (!choices || !choices->is_array()) return std::string(line);
  bool changed = false;
  std::size_t p = 0;
  for (json::Value& choice : choices->elements()) {
    std::uint64_t choice_index = p++;
    if (!choice.is_object()) continue;
    if (const json::Value* i = choice.find("index"); i && i->is_u64()) choice_index = i->as_u64();
    auto& ids = ids_[choice_index];
    json::Value* delta = choice.find("delta");
    json::Value* calls = delta && delta->is_object() ? delta->find("tool_calls") : nullptr;
    if (!calls || !calls->is_array()) continue;
    for (json::Value& call : calls->elements()) {
      if (!call.is_object()) continue;
      std::optional<std::string> id;
      if (const json::Value* v = call.find("id"); v && v->is_string() && !v->as_string().empty()) {
        id = std::string(v->as_string());
      }
      if (id) {
        const json::Value* extra = call.find("extra_content");
        if (extra && extras_) translate::openai_chat::remember_tool_call_extra(*extras_, *id, *extra);
      }
      if (const json::Value* n = call.find("index"); n && n->is_u64()) {
        const std::uint64_t k = n->as_u64();
        if (k <= kMaxToolSlots) {
          if (ids.size() < k + 1) ids.resize(k + 1);
          if (id) ids[k] = id;
        }
        continue;
      }
      std::size_t index;
      if (!id) {
        if (ids.empty()) ids.emplace_back();
        index = ids.size() - 1;
      } else {
        auto it = std::find(ids.begin(), ids.end(), id);
        if (it != ids.end()) {
          index = static_cast<std::size_t>(it - ids.begin());
        } else if (ids.size() > kMaxToolSlots) {
          continue;
        } else {
          ids.push_back(id);
          index = ids.size() - 1;
        }
      }
      call.set("index", static_cast<std::uint64_t>(index));
      changed = true;
    }
  }
  if (!changed) return std::string(line);
  std::string out = "data: ";
  out += json::write_compact(*parsed);
  out += ending;
  return out;
}

// ---- Anthropic keep-alive ------------------------------------------------------------------------

namespace {
void put_normalized(std::string_view events, std::string& out) {
  if (auto n = normalize_anthropic_error_events(events)) {
    out += *n;
  } else {
    out.append(events);
  }
}
}  // namespace

void AnthropicKeepAlive::feed(std::string_view chunk, std::string& out) {
  const std::size_t before = buffer_.size();
  buffer_.append(chunk);
  const std::size_t from = before >= 3 ? before - 3 : 0;
  std::size_t end = 0;
  if (auto a = buffer_.rfind("\n\n"); a != std::string::npos && a >= from) end = a + 2;
  if (auto b = buffer_.rfind("\r\n\r\n"); b != std::string::npos && b >= from) end = std::max(end, b + 4);
  if (end > 0) {
    put_normalized(std::string_view(buffer_.data(), end), out);
    buffer_.erase(0, end);
  } else if (buffer_.size() > kMaxEvent) {
    out.append(buffer_, 0, buffer_.size() - 3);
    buffer_.erase(0, buffer_.size() - 3);
  }
}

void AnthropicKeepAlive::finish(std::string& out) {
  if (!buffer_.empty()) put_normalized(buffer_, out);
  buffer_.clear();
}

bool AnthropicKeepAlive::ping(std::string& out) {
  if (!buffer_.empty()) return false;
  out.append(kPing);
  return true;
}

// ---- Outcome log ---------------------------------------------------------------------------------

OutcomeRecord::OutcomeRecord(std::string label, bool streaming, runtime::Instant start, runtime::Clock& clock,
                             const std::atomic<bool>* agent_stopping)
    : label_(std::move(label)), scanning_(streaming), start_(start), clock_(&clock), agent_stopping_(agent_stopping) {}

OutcomeRecord::~OutcomeRecord() { log(scanning_ && found_ ? "reply finished" : "reply abandoned by the app"); }

void OutcomeRecord::chunk(std::string_view bytes, std::optional<runtime::Instant> first_byte_at,
                          const routing::TrackedReply* scanned) {
  if (bytes.empty()) return;
  if (!first_chunk_) first_chunk_ = first_byte_at.value_or(clock_->now()) - start_;
  bytes_ += bytes.size();
  if (!scanning_) return;
  if (scanned && scanned->streaming()) {
    found_ = scanned->end_marker_seen();
  } else {
    routing::scan_end_marker(window_, found_, bytes);
  }
}

void OutcomeRecord::ended() { log(!scanning_ || found_ ? "reply finished" : "reply ended before its finish"); }

void OutcomeRecord::broke_off() { log("reply broke off"); }

void OutcomeRecord::log(std::string_view message) {
  if (logged_) return;
  logged_ = true;
  // The shutdown ends the engines and then the connections: what breaks or is dropped then was
  // ended by the agent, not by the destination or the app.
  if (message != "reply finished" && agent_stopping_ && agent_stopping_->load(std::memory_order_relaxed)) {
    message = "reply cut off: the agent is shutting down";
  }
  const std::uint64_t total = whole_ms(clock_->now() - start_);
  if (first_chunk_) {
    LOG_INFO(kRequestsTarget, message, {"destination", label_}, {"first_chunk_ms", whole_ms(*first_chunk_)},
             {"total_ms", total}, {"bytes", bytes_});
  } else {
    LOG_INFO(kRequestsTarget, message, {"destination", label_}, {"total_ms", total}, {"bytes", bytes_});
  }
}

// ---- The chain -----------------------------------------------------------------------------------

asio::awaitable<void> stream_client_reply(http::ServerRequest& request, http::ServerResponse& response,
                                          http::ClientResponse upstream, http::Headers headers, ReplyParts parts,
                                          runtime::Clock& clock) {
  // A view into the destination's head, which stays as it is while its body is read.
  const std::optional<std::string_view> content_type = upstream.headers().get("content-type");
  const bool streaming = is_streaming_content_type(content_type);

  response.set_status(upstream.status());
  if (content_type) response.headers().set("Content-Type", std::string(*content_type));
  response.headers().set_all(std::move(headers));

  std::optional<ChatStreamBody> chat;
  if (streaming && parts.chat_stream) chat.emplace(parts.tool_call_extras);
  std::optional<AnthropicKeepAlive> keepalive;
  if (streaming && parts.anthropic) keepalive.emplace();
  std::optional<routing::TrackedReply> tracked;
  if (parts.tracker) tracked.emplace(parts.tracker, content_type);
  std::optional<OutcomeRecord> outcome;
  if (parts.outcome_label) outcome.emplace(*parts.outcome_label, streaming, parts.start, clock, parts.agent_stopping);
  std::optional<MeteredBody> meter;
  if (parts.meter) meter.emplace(std::move(*parts.meter), parts.served_by, parts.started_wall, parts.start, clock);

  // One pass through the layers; `end` flushes each of them in turn.
  auto through = [&](std::string in, bool end) {
    std::string a = std::move(in);
    if (chat) chat->feed(a);
    if (chat && end) chat->finish(a);
    std::string b;
    if (parts.translation) {
      parts.translation->feed(a, b);
      if (end) parts.translation->finish(b);
    } else {
      b = std::move(a);
    }
    if (!keepalive) return b;
    std::string c;
    keepalive->feed(b, c);
    if (end) keepalive->finish(c);
    return c;
  };

  // A whole reply of a declared, bounded length goes out in one write with its length. The
  // layers that re-cut streams do not apply to it; a translation still sees every byte.
  if (!streaming) {
    std::optional<std::uint64_t> declared;
    if (auto cl = upstream.headers().get("content-length")) declared = parse_content_length(*cl);
    if (declared && *declared <= kWholeReplyLimit) {
      // Watched for only while the reply is not all here yet.
      std::optional<http::GoneArm> gone;
      std::string body;
      std::optional<runtime::Instant> first_byte_at;
      http::ChunkArm chunk(upstream);  // polled and selected on again for each piece
      for (;;) {
        if (!chunk.poll()) {
          if (!gone) gone.emplace(request);
          if (co_await runtime::select(chunk, *gone) == 1) co_return;
        }
        auto& value = *chunk.value;
        if (!value) {
          if (tracked) tracked->stream_error();
          if (outcome) outcome->broke_off();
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
      std::string out = through(std::move(body), true);
      if (meter) meter->whole(out);
      if (tracked) {
        tracked->chunk(out);
        tracked->end();
      }
      if (outcome) {
        outcome->chunk(out, first_byte_at);
        outcome->ended();
      }
      (void)co_await response.write_all(std::move(out));
      co_return;
    }
  }
  std::optional<StallWatch> watch;
  if (streaming && parts.stall && parts.stalls) watch.emplace(std::move(*parts.stall), clock);

  // What the destination sent in one go leaves in one write: the head waits for the first
  // chunk, and chunks at hand for the next, until the relay has to wait. An event stream's head
  // goes out before the first wait (the first event may be long in coming); a whole reply's
  // waits for its bytes, as its destination sends them at once.
  response.gather_writes();
  bool relayed = false;  // a chunk was written
  if (!co_await response.start_stream()) co_return;
  runtime::SleepArm ping(clock, clock.now() + kKeepAlivePeriod);
  if (!keepalive) ping.disable();
  runtime::SleepArm stalled(clock, clock.now());
  stalled.disable();
  std::optional<http::GoneArm> gone;  // watched for only once the relay has to wait
  http::ChunkArm next(upstream);      // polled and selected on again for each chunk
  bool taken = false;                 // the look after the last chunk took the next one
  for (;;) {
    // Bytes already here go on at once; the timers and the client are looked at when a wait
    // begins (a client that went away meanwhile fails the next write).
    std::size_t which = 0;
    if (!std::exchange(taken, false) && !next.poll()) {
      if ((streaming || relayed) && !co_await response.flush()) co_return;  // the client went away
      if (!gone) gone.emplace(request);
      which = co_await runtime::select(next, ping, stalled, *gone);
    }
    std::string out;
    bool end = false;
    if (which == 3) {
      co_return;  // the client went away: the destination's reply is dropped with it
    } else if (which == 2) {
      // No data for the idle limit after the model had started: the reply ends here.
      auto executor = co_await asio::this_coro::executor;
      handle_stalled_reply(watch->context(), *parts.stalls, clock, executor);
      out = through(stalled_reply_event(watch->context().dialect), true);
      end = true;
    } else if (which == 1) {
      ping.reset(clock.now() + kKeepAlivePeriod);
      if (!keepalive->ping(out)) continue;
    } else {
      auto& value = *next.value;
      std::string failure;
      if (!value && !(parts.translation && parts.translation->upstream_failed(failure))) {
        if (tracked) tracked->stream_error();
        if (outcome) outcome->broke_off();
        co_return;  // the connection closes without the last chunk: the client sees the break
      }
      if (!value) {
        // The translation reported the break in the client's dialect: the reply ends with it.
        if (keepalive) {
          keepalive->feed(failure, out);
          keepalive->finish(out);
        } else {
          out = std::move(failure);
        }
        end = true;
      } else if (*value) {
        if (watch) {
          watch->frame(**value);
          if (auto d = watch->deadline()) {
            stalled.reset(*d);
            stalled.enable();
          }
        }
        out = through(std::move(**value), false);
        if (parts.translation && parts.translation->finished()) {
          out += through({}, true);  // the rest of the destination's reply is not needed
          end = true;
        }
      } else {
        out = through({}, true);
        end = true;
      }
    }
    if (!out.empty()) {
      // The keep-alive counts the client's silence: upstream chunks that translate to nothing
      // (reasoning, comments, half lines) leave the client waiting all the same.
      if (keepalive) ping.reset(clock.now() + kKeepAlivePeriod);
      if (meter) meter->chunk(out);
      if (tracked) tracked->chunk(out);
      if (outcome) outcome->chunk(out, std::nullopt, tracked ? &*tracked : nullptr);
      relayed = true;
      // A chunk with more at hand behind it is held to leave with them; the last one before a
      // wait leaves at once, from its own storage, with what is held.
      taken = !end && next.poll();
      bool written;
      if (taken || end) {
        written = static_cast<bool>(co_await response.write_chunk(out));
      } else {
        written = static_cast<bool>(co_await response.write_chunk_and_flush(out));
      }
      if (!written) co_return;  // the client went away
      upstream.recycle(std::move(out));  // its storage takes the destination's next bytes
    }
    if (end) {
      if (tracked) tracked->end();
      if (outcome) outcome->ended();
      (void)co_await response.finish();
      // Reported once the client has the whole reply: the report wakes the agent's loop.
      if (meter) meter->finish();
      co_return;
    }
  }
}

}  // namespace vurn_core::serve
