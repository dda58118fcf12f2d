#include "core/json/error.hpp"

#include <algorithm>
#include <cstring>

namespace vurn_core::json {

Error make_error(std::string message, std::size_t offset) {
  Error e;
  e.message = std::move(message);
  e.offset = offset;
  return e;
}

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error& Error::locate(std::string_view source) {
  if (offset == npos) return *this;
  std::size_t i = std::min(offset, source.size());
  std::string_view before = source.substr(0, i);
  std::size_t nl = before.rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start, '\n'));
  column = i - start;
  return *this;
}

}  // namespace vurn_core::json
