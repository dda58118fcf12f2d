/*
 * Takes a multipart form apart into views and writes it again with the file part replaced. The
 * boundary comes from the Content-Type and splits the body into parts, among which the file field
 * is then searched by its header. Building copies the parts into a new body under a fresh
 * boundary, so the upload the views point into must stay alive until then. The Content-Type and
 * the part headers share one parameter scanner.
 */
#include "core/serve/audio/multipart.hpp"

#include <algorithm>

#include "core/runtime/uuid.hpp"

namespace vurn_core::serve::audio {

namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Quotes are stripped from each end separately, so an unpaired quote goes too.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Only ASCII letters are folded, whatever the locale. Sizes are compared first because std::equal
// reads as many characters of b as a has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The value of the first `key=value` piece of `text` (split at ';') whose key is `key`.
template <class Take>
std::optional<std::string_view> parameter(std::string_view text, std::string_view key, Take take) {
  // The whole key must match, so with `form-data; name="file"; filename="a.wav"` a search for
  // "name" skips the first piece, which has no '=', and takes "file"; "filename" can't be mistaken
  // for it.
  while (true) {
    std::size_t semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && equals_ignoring_case(trim_space(piece.substr(0, eq)), key))
      return take(piece.substr(eq + 1));
    if (semi == std::string_view::npos) return std::nullopt;
    text.remove_prefix(semi + 1);
  }
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  auto value = parameter(content_type, "boundary", [](std::string_view v) { return trim_quotes(trim_space(v)); });
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

std::optional<std::vector<FormPart>> read_form(std::string_view body, std::string_view boundary) {
  std::string delimiter = "--" + std::string(boundary);
  std::string next_delimiter = std::string(kCrlf) + delimiter;
  // Whatever precedes the first delimiter is skipped. From here on `at` stands just past a
  // delimiter at the top of each round.
  std::size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  at += delimiter.size();
  std::vector<FormPart> parts;
  while (true) {
    // Two dashes right after a delimiter close the form, and anything behind them is ignored. `at`
    // is at most the body's size, so substr can't throw.
    if (body.substr(at, 2) == "--") return parts;
    std::size_t line_end = body.find(kCrlf, at);
    if (line_end == std::string_view::npos) return std::nullopt;
    // The blank line may follow the delimiter line at once: a part without headers.
    std::size_t blank = body.find("\r\n\r\n", line_end);
    if (blank == std::string_view::npos) return std::nullopt;
    // With no headers the blank line is found at line_end itself. For line_end 10, blank is also
    // 10, so min(12, 10) gives an empty header view and content from 14; without the min, the
    // length 10 - 12 would wrap around.
    std::size_t headers_at = std::min(line_end + 2, blank);
    std::size_t content_at = blank + 4;
    // The CRLF before a delimiter belongs to the delimiter, so it isn't counted as content, and an
    // empty part is found with its end at content_at.
    std::size_t end = body.find(next_delimiter, content_at);
    if (end == std::string_view::npos) return std::nullopt;
    parts.push_back({body.substr(headers_at, blank - headers_at), body.substr(content_at, end - content_at)});
    at = end + next_delimiter.size();
  }
}

std::optional<std::size_t> file_part(const std::vector<FormPart>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view headers = parts[i].headers;
    while (!headers.empty()) {
      std::size_t lf = headers.find('\n');
      std::string_view line = headers.substr(0, lf);
      // Splitting at the line feed leaves a carriage return on the line, which the trimming of
      // names and values removes.
      headers = lf == std::string_view::npos ? std::string_view() : headers.substr(lf + 1);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!equals_ignoring_case(trim_space(line.substr(0, colon)), "content-disposition")) continue;
      auto name = parameter(line.substr(colon + 1), "name", [](std::string_view v) { return trim_quotes(trim_space(v)); });
      if (name && *name == "file") return i;
    }
  }
  return std::nullopt;
}

std::string new_audio_boundary() {
  std::string uuid = runtime::new_uuid_v4();
  // A UUID's text has 36 characters, four of them hyphens, which leaves 32 digits.
  std::erase(uuid, '-');
  return "vurn-audio-" + uuid;
}

BuiltForm build_audio_form(const std::vector<FormPart>& parts, std::size_t file_index, std::string_view wav,
                           const std::function<std::string()>& boundary_source) {
  constexpr std::string_view kFileHeaders =
      "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav";
  // A boundary occurring inside a part could end that part early for the reader. The replaced
  // file's old content is searched as well, though it isn't sent.
  auto collides = [&](const std::string& boundary) {
    if (wav.find(boundary) != std::string_view::npos) return true;
    return std::any_of(parts.begin(), parts.end(), [&](const FormPart& p) {
      return p.headers.find(boundary) != std::string_view::npos || p.content.find(boundary) != std::string_view::npos;
    });
  };
  std::string boundary = boundary_source();
  // The first draw is followed by at most eight more, so a source that keeps colliding can't hold
  // the loop forever.
  for (int tries = 1; tries <= 8 && collides(boundary); ++tries) boundary = boundary_source();

  auto headers_of = [&](std::size_t i) { return i == file_index ? kFileHeaders : parts[i].headers; };
  auto content_of = [&](std::size_t i) { return i == file_index ? wav : parts[i].content; };
  std::size_t size = 2 + boundary.size() + 2 + 2;  // the closing delimiter line
  // Each part adds its delimiter line, headers, blank line (4 bytes with the line end before it),
  // content and final CRLF. The sum must match the appends below for the body to be built in a
  // single allocation.
  for (std::size_t i = 0; i < parts.size(); ++i)
    size += 2 + boundary.size() + 2 + headers_of(i).size() + 4 + content_of(i).size() + 2;

  BuiltForm form;
  form.body.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    form.body.append("--").append(boundary).append(kCrlf);
    form.body.append(headers_of(i)).append("\r\n\r\n");
    form.body.append(content_of(i)).append(kCrlf);
  }
  form.body.append("--").append(boundary).append("--").append(kCrlf);
  form.content_type = "multipart/form-data; boundary=" + boundary;
  return form;
}

}  // namespace vurn_core::serve::audio
