#pragma once

// Masking of secrets in texts that leave the agent for other eyes: forwarded log records, the
// problem list and the diagnostics report. agent.log itself is written as it is.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vurn_core::telemetry::diagnostics {

// The text with every secret it recognises replaced by "***":
//   - the user and password of an address ("scheme://user:pass@host" -> "scheme://***@host");
//   - the value after a key word (password, passwd, secret, apikey, key, token, authorization,
//     bearer, credential, signature, sig; any ASCII case, not preceded by a letter or digit) and
//     an optional run of spaces and double quotes, a colon or equals sign and another such run;
//     a "Bearer " or "Basic " in front of the value stays visible;
//   - the value after "bearer" and one space.
// A value runs up to a space, double quote, ampersand, apostrophe, closing parenthesis, comma or
// closing brace; an empty value is left alone. Never fails; the input is not changed.
std::string redact_secrets(std::string_view text);

// The index at which a value starting at `start` ends (see redact_secrets); text.size() when
// nothing ends it.
std::size_t find_value_end(std::string_view text, std::size_t start) noexcept;

// Each line masked and followed by one line feed, in order.
std::string redact_lines(const std::vector<std::string>& lines);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The plain-text report a user saves for support: product and version, the status text, and the
// last 300 lines of each log file of <data_root>/logs (rotated copies left out), all masked.
// Unreadable files read "(unreadable)"; it never fails.
std::string build_diagnostics_report(const std::filesystem::path& data_root, std::string_view status_text);

}  // namespace vurn_core::telemetry::diagnostics
