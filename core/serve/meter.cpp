#include "core/serve/meter.hpp"

#include <limits>

#include "core/foundation/marker_set.hpp"
#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/serve/marker.hpp"
#include "core/serve/stall.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace vurn_core::serve {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

using translate::openai_chat::Usage;

// WithUsage: the member "usage" (missing or null: none). A record that does not read is no usage.
std::optional<Usage> with_usage(const json::Value& v) {
  json::RecordReader r(v, "WithUsage");
  std::optional<Usage> usage = r.optional<Usage>("usage");
  if (r.finish()) return std::nullopt;
  return usage;
}

// MessageStart ("message") and ResponseDone ("response"): a WithUsage under a required member.
std::optional<Usage> usage_under(const json::Value& v, std::string_view member, std::string_view record) {
  json::RecordReader r(v, record);
  const json::Value* inner = r.member(member, true);
  if (r.finish() || inner == nullptr) return std::nullopt;
  return with_usage(*inner);
}

std::optional<std::uint64_t> input_total(const Usage& u) {
  if (!u.input_tokens) return std::nullopt;
  return sat_add(sat_add(*u.input_tokens, u.cache_read_input_tokens.value_or(0)),
                 u.cache_creation_input_tokens.value_or(0));
}

using Pair = std::pair<std::optional<std::uint64_t>, std::uint64_t>;
std::optional<Pair> pair_of(const Usage& u) {
  if (u.prompt_tokens && u.completion_tokens) return Pair{u.prompt_tokens, *u.completion_tokens};
  if (u.output_tokens) return Pair{input_total(u), *u.output_tokens};
  return std::nullopt;
}

// The members the counts are read from: only these are built when a reply is read.
constexpr std::string_view kUsageMembers[] = {"usage", "response"};
constexpr std::string_view kMessageMember[] = {"message"};

// What an event is looked at for, before any of it is parsed: all in one look at the event.
enum EventMarker : unsigned {
  kMessageStart = 1u << 0,
  kResponseCreated = 1u << 1,
  kBlockDelta = 1u << 2,
  kResponsesDelta = 1u << 3,
  kUsageMember = 1u << 4,
};
constexpr MarkerSet kEventMarkers{{"\"message_start\"", '_'},
                                  {"\"response.created\"", '.'},
                                  {"\"content_block_delta\"", '_'},
                                  {".delta\"", '.'},
                                  {"\"usage\"", 'g'}};
// A whole reply is looked at for its usage alone.
constexpr Marker kUsage{"\"usage\""};

// WithUsage, else ResponseDone.
std::optional<Usage> reply_usage(const json::Value& v) {
  if (auto u = with_usage(v)) return u;
  return usage_under(v, "response", "ResponseDone");
}

// The counts of a reply that is not an event stream. Read only when it has a usage member at all,
// as the stream's lines are: most of a reply is its text, and an engine that counts nothing
// should not cost a parse of it.
std::optional<Pair> whole_reply_usage(std::string_view body) {
  if (!kUsage.in(body)) return std::nullopt;
  auto v = json::parse_picked(body, kUsageMembers);
  if (!v) return std::nullopt;
  auto u = reply_usage(*v);
  if (!u) return std::nullopt;
  return pair_of(*u);
}

}  // namespace

MeteredBody::MeteredBody(RequestMeter meter, std::string served_by, runtime::WallTime started_at,
                         runtime::Instant start, runtime::Clock& clock, LineJudgement* judged)
    : meter_(std::move(meter)),
      served_by_(std::move(served_by)),
      started_at_(started_at),
      start_(start),
      clock_(&clock),
      judged_(meter_.stream ? judged : nullptr) {
  if (judged_) judged_->join();
}

MeteredBody::~MeteredBody() { finish(); }

void MeteredBody::end_probe() {
  probing_ = false;
  std::string().swap(probe_);
  if (judged_) judged_->leave();
}

void MeteredBody::chunk(std::string_view bytes) {
  if (!meter_.stream) {
    if (body_.size() < kMeterBodyLimit) body_.append(bytes.substr(0, kMeterBodyLimit - body_.size()));
    return;
  }
  if (probing_ && !first_output_) {
    const std::size_t n = std::min(bytes.size(), kFirstOutputProbe - probed_);
    probed_ += n;
    if (read_ended_lines(probe_, bytes.substr(0, n), [this](std::string_view lines) {
          return sse_shows_output(lines, judged_) && json::find_invalid_utf8(lines) == std::string_view::npos;
        })) {
      first_output_ = clock_->now();
      end_probe();
    }
    if (probing_ && probed_ >= kFirstOutputProbe) end_probe();
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', start);
    const std::string_view piece = bytes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line_.empty() && !overflow_ && piece.size() <= kMeterLineLimit) {
      scan_line(piece);  // a whole line in this piece: read where it is
      start = lf + 1;
      continue;
    }
    if (!overflow_) {
      if (line_.size() + piece.size() > kMeterLineLimit) {
        overflow_ = true;
        std::string().swap(line_);
      } else {
        line_.append(piece);
      }
    }
    if (lf == std::string_view::npos) break;
    if (!overflow_) scan_line(line_);
    overflow_ = false;
    line_.clear();
    start = lf + 1;
  }
}

void MeteredBody::whole(std::string_view bytes) {
  if (meter_.stream || whole_read_ || !body_.empty()) {
    chunk(bytes);
    return;
  }
  usage_ = whole_reply_usage(bytes.substr(0, kMeterBodyLimit));
  whole_read_ = true;
}

void MeteredBody::scan_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("data:")) return;
  const std::string_view text = trim(line.substr(5));
  if (text.empty() || text == "[DONE]") return;
  ++data_events_;
  const unsigned marks = kEventMarkers.in(text);
  if (!message_start_ && (marks & kMessageStart) != 0) {
    message_start_ = true;
    if (auto v = json::parse_picked(text, kMessageMember)) {
      if (auto u = usage_under(*v, "message", "MessageStart")) start_prompt_ = input_total(*u);
    }
  }
  if ((marks & kResponseCreated) != 0) responses_stream_ = true;
  if ((marks & kBlockDelta) != 0) ++block_deltas_;
  if ((marks & kResponsesDelta) != 0) ++responses_deltas_;
  // Most events hold no usage: only those that name it are parsed.
  if ((marks & kUsageMember) != 0) {
    if (auto v = json::parse_picked(text, kUsageMembers)) {
      if (auto u = reply_usage(*v)) {
        if (auto p = pair_of(*u)) usage_ = p;
      }
    }
  }
}

FinishedRequest MeteredBody::record() {
  FinishedRequest r;
  if (meter_.stream) {
    if (!overflow_ && !line_.empty()) {
      scan_line(line_);
      line_.clear();
    }
    if (usage_) {
      r.prompt_tokens = usage_->first ? usage_->first : start_prompt_;
      r.completion_tokens = usage_->second;
      r.token_source = "usage";
    } else if (message_start_) {
      r.prompt_tokens = start_prompt_;
      r.completion_tokens = block_deltas_;
      r.token_source = "delta_count";
    } else {
      r.completion_tokens = responses_stream_ ? responses_deltas_ : data_events_;
      r.token_source = "delta_count";
    }
    if (first_output_) {
      r.ttft_ms = std::chrono::duration<double, std::milli>(*first_output_ - start_).count();
    }
  } else {
    r.token_source = "usage";
    if (const std::optional<Pair> counts = whole_read_ ? usage_ : whole_reply_usage(body_)) {
      r.prompt_tokens = counts->first;
      r.completion_tokens = counts->second;
    }
  }
  r.model = meter_.model;
  r.started_at = started_at_;
  r.destination = served_by_;
  r.duration_secs = std::chrono::duration<double>(clock_->now() - start_).count();
  r.prompt_chars = meter_.prompt_chars;
  r.streamed = meter_.stream;
  return r;
}

void MeteredBody::finish() {
  if (sent_) return;
  sent_ = true;
  if (meter_.sink && *meter_.sink) (*meter_.sink)(record());
}

}  // namespace vurn_core::serve
