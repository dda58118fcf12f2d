#include "core/telemetry/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/version.hpp"

namespace vurn_core::telemetry::diagnostics {

namespace {

constexpr std::string_view kMask = "***";

// Tried in this order at each position, so that the longer of two words with a common start wins.
constexpr std::array<std::string_view, 11> kKeyWords = {
    "password", "passwd", "secret", "apikey", "key", "token",
    "authorization", "bearer", "credential", "signature", "sig"};

constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes with which some key word begins (either case): everything else is copied without a look.
constexpr std::array<bool, 256> kStarts = [] {
  std::array<bool, 256> t{};
  for (auto w : kKeyWords) {
    t[static_cast<unsigned char>(w[0])] = true;
    t[static_cast<unsigned char>(w[0] - 32)] = true;
  }
  return t;
}();

constexpr std::array<bool, 256> kValueEnds = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view(" \"&')},")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Whether `text` continues at `pos` with `word` (lower case), ignoring ASCII case.
bool continues_with(std::string_view text, std::size_t pos, std::string_view word) noexcept {
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

bool ends_authority(char c) noexcept {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case '"': case '#': case '/': case '?': case '}':
      return true;
    default:
      return false;
  }
}

// Everything between an address's "://" and the last at sign of its authority becomes the mask.
std::string mask_address_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    const std::size_t start = sep + 3;
    out.append(text.substr(pos, start - pos));
    std::size_t end = start;
    std::size_t at = std::string_view::npos;
    while (end < text.size() && !ends_authority(text[end])) {
      if (text[end] == '@') at = end;
      ++end;
    }
    if (at != std::string_view::npos) {
      out.append(kMask);
      pos = at;
    } else {
      pos = start;
    }
  }
}

// Writes the value starting at `start` as the mask (when not empty); returns where it ends.
std::size_t mask_value(std::string_view t, std::size_t start, std::string& out) {
  const std::size_t end = find_value_end(t, start);
  if (end > start) out.append(kMask);
  return end;
}

std::string mask_key_words(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 16);
  const std::size_t n = t.size();
  std::size_t pos = 0;
  std::size_t copied = 0;  // t[copied, pos) is still to be copied unchanged
  while (pos < n) {
    if (!kStarts[static_cast<unsigned char>(t[pos])] || (pos > 0 && is_alnum(t[pos - 1]))) {
      ++pos;
      continue;
    }
    std::string_view word;
    for (auto w : kKeyWords) {
      if (continues_with(t, pos, w)) {
        word = w;
        break;
      }
    }
    if (word.empty()) {
      ++pos;
      continue;
    }
    std::size_t p = pos + word.size();
    if (word == "bearer" && p < n && t[p] == ' ') {
      out.append(t.substr(copied, p + 1 - copied));
      pos = mask_value(t, p + 1, out);
      copied = pos;
      continue;
    }
    while (p < n && (t[p] == ' ' || t[p] == '"')) ++p;
    if (p < n && (t[p] == ':' || t[p] == '=')) {
      ++p;
      while (p < n && (t[p] == ' ' || t[p] == '"')) ++p;
      if (continues_with(t, p, "bearer ")) {
        p += 7;
      } else if (continues_with(t, p, "basic ")) {
        p += 6;
      }
      out.append(t.substr(copied, p - copied));
      pos = mask_value(t, p, out);
      copied = pos;
      continue;
    }
    pos = p;
  }
  out.append(t.substr(copied));
  return out;
}

}  // namespace

std::size_t find_value_end(std::string_view text, std::size_t start) noexcept {
  for (std::size_t i = start; i < text.size(); ++i) {
    if (kValueEnds[static_cast<unsigned char>(text[i])]) return i;
  }
  return text.size();
}

std::string redact_secrets(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return mask_key_words(text);
  return mask_key_words(mask_address_credentials(text));
}

std::string redact_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += redact_secrets(line);
    out += '\n';
  }
  return out;
}

std::string valid_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (k >= b.size()) return false;
    const auto c = static_cast<unsigned char>(b[k]);
    return c >= lo && c <= hi;
  };
  while (i < b.size()) {
    const auto c = static_cast<unsigned char>(b[i]);
    std::size_t len = 0;  // length of a well-formed sequence here, 0 when ill-formed
    std::size_t bad = 1;  // bytes of the maximal ill-formed part to replace
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (cont(i + 1, lo, hi)) {
        if (cont(i + 2)) len = 3; else bad = 2;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (cont(i + 1, lo, hi)) {
        if (cont(i + 2)) {
          if (cont(i + 3)) len = 4; else bad = 3;
        } else {
          bad = 2;
        }
      }
    }
    if (len) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

std::string build_diagnostics_report(const std::filesystem::path& data_root, std::string_view status_text) {
  constexpr std::size_t kTailLines = 300;
  std::string out = "Tessaryn Vurn diagnostics\n";
  out += "version ";
  out += agent_version();
  out += " on linux x86_64\n";
  out += "\n== status ==\n";
  out += redact_secrets(status_text);
  out += "\n\n== logs ==\n";

  log::flush();  // the report shows the lines logged until now
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(logs_dir(data_root), ec);
  if (ec) return out;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".log" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    out += "\n--- ";
    out += valid_utf8(file.filename().native());
    out += " (last 300 lines) ---\n";
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
      out += "(unreadable)\n";
      continue;
    }
    const std::string text = valid_utf8(bytes.str());
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      std::size_t stop = nl == std::string::npos ? text.size() : nl;
      std::size_t line_end = stop;
      if (nl != std::string::npos && line_end > pos && text[line_end - 1] == '\r') --line_end;
      lines.emplace_back(text.substr(pos, line_end - pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
    out += redact_lines(lines);
  }
  return out;
}

}  // namespace vurn_core::telemetry::diagnostics
