#include "core/http/headers.hpp"

#include <algorithm>

namespace vurn_core::http {

namespace {
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> HeaderView::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  erase(name);
  items_.push_back({std::move(name), std::move(value)});
}

void Headers::add(std::string name, std::string value) {
  items_.push_back({std::move(name), std::move(value)});
}

void Headers::set_all(Headers&& other) {
  items_.reserve(items_.size() + other.items_.size());  // grown once, not field by field
  for (auto& h : other.items_) set(std::move(h.name), std::move(h.value));
  other.items_.clear();
}

std::size_t Headers::erase(std::string_view name) {
  auto before = items_.size();
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const Header& h) { return iequals(h.name, name); }),
               items_.end());
  return before - items_.size();
}

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "(url)";
  std::string_view scheme = url.substr(0, scheme_end);
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return "(url)";
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'.
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  auto path_end = tail.find_first_of("?#");
  std::string_view path = tail.substr(0, path_end);
  std::string out;
  out.reserve(scheme.size() + 3 + authority.size() + path.size());
  for (char c : scheme) out.push_back(lower(c));
  out += "://";
  out += authority;
  out += path;
  return out;
}

}  // namespace vurn_core::http
