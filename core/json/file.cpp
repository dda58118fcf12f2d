#include "core/json/file.hpp"

#include "core/foundation/atomic.hpp"

namespace vurn_core::json {

namespace detail {
Result<void, CoreError> replace_json_file(const std::filesystem::path& target, std::string_view bytes,
                                          bool owner_only) {
  auto written = write_file_atomic(target, bytes, owner_only);
  if (!written) return fail(written.error());
  return {};
}
}  // namespace detail

Result<void, CoreError> write_json_file(const std::filesystem::path& target, const json::Value& value,
                                        bool owner_only) {
  std::string out;
  out.reserve(128);
  json::write(value, out, json::Style::Pretty);
  return detail::replace_json_file(target, out, owner_only);
}

}  // namespace vurn_core::json
