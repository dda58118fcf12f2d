#include "core/serve/bodies.hpp"

#include <algorithm>

#include <utility>

#include "core/foundation/log.hpp"
#include "core/foundation/marker_set.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/classify.hpp"
#include "core/serve/events.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace vurn_core::serve {

bool is_streaming_content_type(std::optional<std::string_view> content_type) {
  return content_type && is_visible_ascii(*content_type) && content_type->starts_with("text/event-stream");
}

// ---- Chat-completions body -----------------------------------------------------------------------

namespace {
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
constexpr std::string_view kToolCallsText = "\"tool_calls\"";
// Looked for in every chunk of a chat stream, by its underscore.
constexpr MarkerSet kToolCalls{{kToolCallsText, '_'}};
constexpr std::size_t kMaxToolSlots = 1023;
}  // namespace

bool ChatStreamBody::passes(std::string_view chunk) const {
  return buffer_.empty() && chunk.ends_with('\n') && !kToolCalls.any_in(chunk);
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
  if (!kToolCalls.any_in(buffer_) && !kToolCalls.any_in(lines) &&
      !kToolCalls.any_in(std::string_view(joint, held + from_chunk))) {
    const std::size_t before = buffer_.size();
    if (before > 0 && chunk.capacity() - chunk.size() < before) {
      join_held(chunk, lf + 1);
      return;
    }
    // The lines stay where they are, after the held part; only the part after them is kept.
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

// The held part and the chunk's first `lines` bytes, for a chunk with no room for the held part in
// front: they join in the held part's storage when it has room, else in storage of their exact
// size (a string grown in place would double), and the chunk's storage keeps the rest. Both
// strings stay in use, so the storage the relay hands back keeps its size.
void ChatStreamBody::join_held(std::string& chunk, std::size_t lines) {
  if (buffer_.capacity() < buffer_.size() + lines) {
    std::string joined;
    joined.reserve(buffer_.size() + lines);
    joined.append(buffer_);
    buffer_.swap(joined);
  }
  buffer_.append(chunk, 0, lines);
  chunk.erase(0, lines);
  chunk.swap(buffer_);
}

void ChatStreamBody::finish(std::string& out) {
  if (!buffer_.empty()) out += handle_line(buffer_);
  buffer_.clear();
}

std::string ChatStreamBody::handle_line(std::string_view line) {
  if (line.size() <= 4 || !line.starts_with("data:") || !kToolCalls.any_in(line)) {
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

}  // namespace vurn_core::serve
