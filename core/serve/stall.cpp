#include "core/serve/stall.hpp"

#include "core/engines/llm/engine.hpp"
#include "core/json/parse.hpp"
#include "core/json/scan.hpp"
#include "core/json/write.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_core::serve {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStalledMessage =
    "The model stopped responding partway through its reply, so Tessaryn Vurn ended the reply and is restarting "
    "the model. Try again.";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const json::scan::uchar*>(s.data());
  return json::scan::invalid_utf8(p, p + s.size()) == nullptr;
}

// Calls `f` with each line (a trailing carriage return removed, the last one even without a line
// feed) until it gives true.
template <class F>
bool any_line(std::string_view text, F f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!(last && line.empty()) && f(line)) return true;
    if (last) break;
    start = end + 1;
  }
  return false;
}

bool non_empty_string(const json::Value* v) { return v && v->is_string() && !v->as_string().empty(); }

// The members a data line is judged by; the others are checked and skipped, never built.
constexpr std::string_view kProgressMembers[] = {"type", "delta", "choices"};

// The JSON of a data line with only those members, when it has one.
std::optional<json::Value> data_json(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  const std::string_view rest = trim(line.substr(5));
  if (rest.empty() || rest == "[DONE]") return std::nullopt;
  auto parsed = json::parse_picked(rest, kProgressMembers);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

bool shows_output(const json::Value& v) {
  const json::Value* type = v.find("type");
  if (type && type->is_string()) {
    const std::string_view t = type->as_string();
    if (t.size() >= 9 && t.starts_with("response.") && t.substr(t.rfind('.') + 1) == "delta") {
      return non_empty_string(v.find("delta"));
    }
    if (t == "content_block_delta") {
      const json::Value* d = v.find("delta");
      if (!d || !d->is_object()) return false;
      for (const char* k : {"text", "thinking", "partial_json"}) {
        if (const json::Value* m = d->find(k)) return non_empty_string(m);
      }
      return false;
    }
  }
  const json::Value* choices = v.find("choices");
  if (!choices || !choices->is_array()) return false;
  for (const json::Value& c : choices->elements()) {
    const bool content = non_empty_string(c.pointer("/delta/content"));
    const json::Value* text = c.find("text");
    if (text && text->is_string()) {
      if (content || !text->as_string().empty()) return true;
    } else if (content) {
      return true;
    }
  }
  return false;
}

bool shows_reasoning_or_tools(const json::Value& v) {
  const json::Value* choices = v.find("choices");
  if (!choices || !choices->is_array()) return false;
  for (const json::Value& c : choices->elements()) {
    if (non_empty_string(c.pointer("/delta/reasoning_content"))) return true;
    if (c.pointer("/delta/tool_calls")) return true;
  }
  return false;
}

// Read once for both looks.
LineJudgement::Verdict judge_line(std::string_view line) {
  LineJudgement::Verdict verdict;
  if (auto v = data_json(line)) {
    verdict.output = shows_output(*v);
    verdict.progress = verdict.output || shows_reasoning_or_tools(*v);
  }
  return verdict;
}

asio::awaitable<void> unload_stalled_model(std::shared_ptr<http::Client> client, std::string address,
                                           std::string model, std::optional<std::string> key) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(address);
  req.body = std::string();
  if (key) req.headers.set("Authorization", "Bearer " + *key);
  auto reply = co_await client->send(std::move(req));
  if (!reply) {
    LOG_WARN(kStallTarget, "stalled model not unloaded", {"model", model}, {"error", reply.error().text()});
    co_return;
  }
  const int status = reply->status();
  if (status < 200 || status > 299) {
    LOG_WARN(kStallTarget, "stalled model not unloaded", {"model", model}, {"status", status});
  }
}

}  // namespace

std::size_t StallHistory::record(std::string_view model, runtime::Instant now) {
  std::lock_guard lock(mutex_);
  auto it = stalls_.find(model);
  if (it == stalls_.end()) it = stalls_.emplace(std::string(model), std::vector<runtime::Instant>{}).first;
  auto& list = it->second;
  std::erase_if(list, [&](runtime::Instant t) { return t <= now && now - t >= kStallMemory; });
  const std::size_t earlier = list.size();
  list.push_back(now);
  return earlier;
}

LineJudgement::Verdict LineJudgement::of(std::string_view line) {
  if (judged_ && line == line_) {
    // Both probes have had it: what the stream holds meanwhile is not kept.
    judged_ = false;
    std::string().swap(line_);
    return verdict_;
  }
  verdict_ = judge_line(line);
  line_.assign(line);
  judged_ = true;
  return verdict_;
}

bool sse_shows_output(std::string_view text, LineJudgement* judged) {
  return any_line(
      text, [judged](std::string_view line) { return (judged ? judged->of(line) : judge_line(line)).output; });
}

bool sse_line_shows_progress(std::string_view text, LineJudgement* judged) {
  return any_line(
      text, [judged](std::string_view line) { return (judged ? judged->of(line) : judge_line(line)).progress; });
}

std::string stalled_reply_event(ReplyDialect dialect) {
  std::string m = json::write_compact(json::Value(std::string(kStalledMessage)));
  switch (dialect) {
    case ReplyDialect::AnthropicMessages:
      return "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":" + m + "}}\n\n";
    case ReplyDialect::Responses:
      return "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\","
             "\"error\":{\"code\":\"server_error\",\"message\":" +
             m + "}}}\n\n";
    case ReplyDialect::ChatCompletions:
      break;
  }
  return "data: {\"error\":{\"message\":" + m + ",\"type\":\"server_error\",\"code\":\"model_stalled\"}}\n\n";
}

std::string unload_address(std::uint16_t port, std::string_view model) {
  return "http://127.0.0.1:" + std::to_string(port) + "/api/models/unload/" +
         engines::llm::encode_path_segment(model);
}

void handle_stalled_reply(const StallContext& context, StallHistory& history, runtime::Clock& clock,
                          const asio::any_io_executor& executor) {
  const std::size_t earlier = history.record(context.model, clock.now());
  if (earlier >= kStallsBeforeGivingUp) {
    LOG_ERROR(kStallTarget, "model keeps stopping partway through replies; Vurn no longer restarts it",
              {"model", context.model});
    return;
  }
  LOG_WARN(kStallTarget, "model stopped responding partway through a reply; restarting it", {"model", context.model});
  if (!context.client) return;
  std::optional<std::string> key = context.engine_key ? context.engine_key() : std::nullopt;
  runtime::spawn_detached(executor, unload_stalled_model(context.client, unload_address(context.engine_port, context.model),
                                                         context.model, std::move(key)));
}

void StallWatch::frame(std::string_view bytes) {
  if (bytes.empty()) return;
  if (deadline_) {
    deadline_ = clock_->now() + kStallIdleTimeout;
    return;
  }
  const std::size_t n = std::min(bytes.size(), kStallProbeLimit - inspected_);
  inspected_ += n;
  const bool progress = read_ended_lines(probe_, bytes.substr(0, n), [this](std::string_view lines) {
    return valid_utf8(lines) && sse_line_shows_progress(lines, judged_);
  });
  if (progress || inspected_ >= kStallProbeLimit) {
    std::string().swap(probe_);
    if (judged_) judged_->leave();
    deadline_ = clock_->now() + kStallIdleTimeout;
  }
}

}  // namespace vurn_core::serve
