#include "core/serve/compact.hpp"

#include <vector>

#include "core/json/write.hpp"

namespace vurn_core::serve {

namespace {

constexpr std::size_t kShortOutput = 1024;
constexpr std::size_t kKeptHunks = 15;
constexpr std::size_t kKeptMatches = 30;
constexpr std::size_t kHeadLines = 30;
constexpr std::size_t kTailLines = 15;
constexpr std::size_t kLongBytes = 2000;
constexpr std::size_t kHeadBytes = 1500;
constexpr std::size_t kTailBytes = 500;

// Split at LF, one trailing CR off each line; a final LF makes no extra line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text's new form, or nothing when its kind leaves it alone.
std::optional<std::string> compacted(std::string_view text) {
  const auto lines = split_lines(text);
  bool hunk = false, minus = false, plus = false;
  std::vector<std::size_t> hunks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("@@ ")) {
      hunk = true;
      hunks.push_back(i);
    }
    minus |= lines[i].starts_with("--- ");
    plus |= lines[i].starts_with("+++ ");
  }
  if (hunk && (text.find("diff --git") != std::string_view::npos || (minus && plus))) {
    if (hunks.size() <= kKeptHunks) return std::nullopt;
    return join(lines, 0, hunks[kKeptHunks]) + "\n... [" + std::to_string(hunks.size() - kKeptHunks) + " of " +
           std::to_string(hunks.size()) + " hunks omitted] ...";
  }

  std::size_t non_blank = 0;
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!blank(lines[i])) ++non_blank;
    if (is_match_line(lines[i])) matches.push_back(i);
  }
  if (non_blank > 0 && 5 * matches.size() >= 3 * non_blank) {
    if (matches.size() <= kKeptMatches) return std::nullopt;
    std::string out;
    for (std::size_t k = 0; k < kKeptMatches; ++k) {
      if (k > 0) out += '\n';
      out += lines[matches[k]];
    }
    return out + "\n... [" + std::to_string(matches.size() - kKeptMatches) + " more matches omitted] ...";
  }

  if (lines.size() > kHeadLines + kTailLines + 1) {
    return join(lines, 0, kHeadLines) + "\n... [" + std::to_string(lines.size() - kHeadLines - kTailLines) +
           " lines omitted] ...\n" + join(lines, lines.size() - kTailLines, lines.size());
  }

  if (text.size() <= kLongBytes) return std::nullopt;
  std::size_t head_end = kHeadBytes;
  while (head_end > 0 && continuation(static_cast<unsigned char>(text[head_end]))) --head_end;
  std::size_t tail_start = text.size() - kTailBytes;
  while (tail_start < text.size() && continuation(static_cast<unsigned char>(text[tail_start]))) ++tail_start;
  return std::string(text.substr(0, head_end)) + "\n... [" + std::to_string(tail_start - head_end) +
         " bytes omitted] ...\n" + std::string(text.substr(tail_start));
}

// Compacts the string `v` holds, when it holds one.
bool compact_string_value(json::Value* v) {
  if (!v || !v->is_string()) return false;
  std::string text(v->as_string());
  if (!compact_tool_output_text(text)) return false;
  *v = json::Value(text);
  return true;
}

bool string_member_is(const json::Value& object, std::string_view key, std::string_view want) {
  const json::Value* m = object.find(key);
  return m && m->is_string() && m->as_string() == want;
}

}  // namespace

bool is_match_line(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos || first == 0) return false;
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  for (std::size_t i = first + 1; i < second; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return true;
}

bool compact_tool_output_text(std::string& text) {
  if (text.size() <= kShortOutput) return false;
  auto out = compacted(text);
  if (!out || out->size() >= text.size()) return false;
  text = std::move(*out);
  return true;
}

bool compact_tool_outputs(json::Value& body) {
  if (!body.is_object()) return false;
  json::Value* messages = body.find("messages");
  if (!messages || !messages->is_array()) return false;
  bool changed = false;
  for (json::Value& message : messages->elements()) {
    if (!message.is_object()) continue;
    const bool tool_role = string_member_is(message, "role", "tool");
    json::Value* content = message.find("content");
    if (!content) continue;
    if (content->is_string()) {
      if (tool_role) changed |= compact_string_value(content);
      continue;
    }
    if (!content->is_array()) continue;
    for (json::Value& block : content->elements()) {
      if (!block.is_object()) continue;
      if (string_member_is(block, "type", "tool_result")) {
        json::Value* inner = block.find("content");
        if (inner && inner->is_string()) {
          changed |= compact_string_value(inner);
        } else if (inner && inner->is_array()) {
          for (json::Value& part : inner->elements()) {
            if (part.is_object() && string_member_is(part, "type", "text")) changed |= compact_string_value(part.find("text"));
          }
        }
      } else if (tool_role && string_member_is(block, "type", "text")) {
        changed |= compact_string_value(block.find("text"));
      }
    }
  }
  return changed;
}

std::optional<std::pair<std::string, json::Value>> compact_request_tool_outputs(const json::Value& body,
                                                                                std::size_t received_length) {
  json::Value copy = body;
  if (!compact_tool_outputs(copy)) return std::nullopt;
  std::string bytes;
  bytes.reserve(128);
  json::write(copy, bytes);
  if (bytes.size() >= received_length) return std::nullopt;
  return std::pair{std::move(bytes), std::move(copy)};
}

}  // namespace vurn_core::serve
