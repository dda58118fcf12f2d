#include "core/serve/classify.hpp"

#include <cerrno>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/serve/replies.hpp"

namespace vurn_core::serve {

namespace {
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The error's own text, then each cause.
template <class F>
bool any_text(const http::ClientError& e, F&& f) {
  if (f(std::string_view(e.message))) return true;
  for (const auto& c : e.causes) {
    if (f(std::string_view(c))) return true;
  }
  return false;
}
}  // namespace

bool is_api_key_error(std::string_view text) {
  const std::string t = lower_ascii(text);
  return contains(t, "api_key_invalid") || contains(t, "invalid_api_key") || contains(t, "valid api key") ||
         contains(t, "incorrect api key");
}

bool error_is_dns_failure(const http::ClientError& error) {
  if (error.kind == http::ErrorKind::name_not_resolved) return true;
  switch (error.os_error) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case ENETDOWN: return true;
    default: break;
  }
  return any_text(error, [](std::string_view t) {
    return contains(t, "dns error") || contains(t, "failed to lookup address");
  });
}

PeerTrouble peer_connect_failure_kind(const http::ClientError& error) {
  if (error.os_error == EHOSTUNREACH || error.os_error == ENETUNREACH) return PeerTrouble::Blocked;
  if (error.os_error == ECONNREFUSED || error.kind == http::ErrorKind::connection_refused) return PeerTrouble::Refused;
  if (error.kind == http::ErrorKind::host_unreachable) return PeerTrouble::Blocked;
  std::optional<PeerTrouble> found;
  any_text(error, [&](std::string_view t) {
    if (contains(t, "No route to host") || contains(t, "Host is down")) {
      found = PeerTrouble::Blocked;
    } else if (contains(t, "Connection refused")) {
      found = PeerTrouble::Refused;
    }
    return found.has_value();
  });
  return found.value_or(PeerTrouble::Silent);
}

bool error_is_connection_refused(const http::ClientError& error) {
  return error.os_error == ECONNREFUSED || error.kind == http::ErrorKind::connection_refused;
}

std::string upstream_error_text(const http::ClientError& error) {
  std::string out;
  for (const auto& c : error.causes) {
    if (!out.empty()) out += ": ";
    out += c;
  }
  return out;
}

std::optional<std::string> refused_setting_in_error(int status, std::string_view text, const json::Value* body) {
  if (status != 400 || !body) return std::nullopt;
  const std::string t = lower_ascii(text);
  if (!contains(t, "deprecated") && !contains(t, "not supported") && !contains(t, "unsupported") &&
      !contains(t, "not allowed")) {
    return std::nullopt;
  }
  if (!body->is_object()) return std::nullopt;
  for (std::string_view name : {"temperature", "top_p", "top_k", "frequency_penalty", "presence_penalty"}) {
    if (body->contains(name) && contains(t, name)) return std::string(name);
  }
  return std::nullopt;
}

json::Value json_without_keys(const json::Value& value, std::span<const std::string> keys) {
  json::Value copy = value;
  if (copy.is_object()) {
    for (const auto& k : keys) copy.erase(k);
  }
  return copy;
}

std::optional<json::Value> classify_upstream_error(int status, const json::Value& body) {
  if (const json::Value* type = body.find("type"); type && type->is_string() && type->as_string() == "error") {
    return std::nullopt;
  }
  const json::Value* err = body.find("error");
  const json::Value& object = err && err->is_object() ? *err : body;
  const json::Value* message = object.find("message");
  if (!message || !message->is_string()) return std::nullopt;
  if (const json::Value* code = object.find("code"); code && code->is_u64()) {
    const std::uint64_t n = code->as_u64();
    if (n >= 100 && n <= 999) status = static_cast<int>(n);
  }
  const std::string lowered = lower_ascii(message->as_string());
  if (contains(lowered, "context size") || contains(lowered, "context length")) {
    return anthropic_error_type(400, "prompt is too long: " + std::string(message->as_string()));
  }
  return anthropic_error_type(status, message->as_string());
}

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}
}  // namespace

std::optional<std::string> normalize_anthropic_error_events(std::string_view chunk) {
  if (!contains(chunk, "event: error") || !valid_utf8(chunk)) return std::nullopt;
  std::string out;
  out.reserve(chunk.size() + 64);
  bool after_error = false;
  bool replaced = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = chunk.find('\n', start);
    std::string_view line = chunk.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    std::string replacement;
    bool use_replacement = false;
    if (line == "event: error") {
      after_error = true;
    } else if (after_error) {
      if (line.size() > 4 && line.starts_with("data:")) {
        std::string_view data = line.substr(5);
        while (!data.empty() && (data.front() == ' ' || data.front() == '\t')) data.remove_prefix(1);
        if (auto v = json::parse(data)) {
          if (auto a = classify_upstream_error(500, *v)) {
            replacement = "data: " + json::write_compact(*a);
            use_replacement = true;
            replaced = true;
          }
        }
      }
      after_error = false;
    }
    out += use_replacement ? std::string_view(replacement) : line;
    if (lf == std::string_view::npos) break;
    out += '\n';
    start = lf + 1;
  }
  if (!replaced) return std::nullopt;
  return out;
}

}  // namespace vurn_core::serve
