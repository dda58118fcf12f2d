#pragma once

// Header fields shared by the HTTP server and the HTTP client: an ordered list of name/value
// pairs whose names compare without regard to ASCII letter case.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vurn_core::http {

struct Header {
  std::string name;
  std::string value;
};

// True when the two texts are equal after ASCII lower-casing.
bool iequals(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> items) : items_(items) {}

  // The first value of the field, or nothing when it is absent.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Replaces every value of the field with this one.
  void set(std::string name, std::string value);
  // Adds one more value, keeping the ones already there.
  void add(std::string name, std::string value);
  // Moves every field of `other` in through set(), in order; `other` is left empty.
  void set_all(Headers&& other);
  // Removes every value of the field; the count removed.
  std::size_t erase(std::string_view name);
  void clear() { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<Header>& items() const { return items_; }

 private:
  std::vector<Header> items_;
};

// One field of a header block held elsewhere.
struct HeaderRef {
  std::string_view name;
  std::string_view value;
};

// A read-only view of header fields stored elsewhere (a parsed request head), with the lookups of
// Headers and no copies. Valid as long as the fields it views.
class HeaderView {
 public:
  HeaderView() = default;
  explicit HeaderView(std::span<const HeaderRef> items) : items_(items) {}

  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::span<const HeaderRef> items_;
};

// A URL made safe for logs and error texts: the user name, password, query and fragment are
// left out ("https://host:8443/v1/models"). A text that does not parse as a URL gives "(url)".
std::string redact_url(std::string_view url);

}  // namespace vurn_core::http
