#include "core/connect/doc.hpp"

#include <fmt/core.h>

#include "core/connect/files.hpp"
#include "core/foundation/host.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vurn_core::connect {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Room left after a TOML text that is parsed to be edited: the agent's settings that go in at the
// top or the end then move the text along in place instead of into a larger copy of it.
constexpr std::size_t kTomlEditRoom = 4096;

// The text trimmed of Unicode white space at both ends; a byte order mark in front stays there,
// also alone, and the white space after it goes as well; `room` more bytes are
// held for it to grow by.
std::string trimmed(std::string_view text, std::size_t room) {
  // Most files end in ASCII: their white space is cut here without decoding the whole text. An
  // end byte beyond ASCII may belong to Unicode white space, so that text takes the full trim.
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = text.size();
  while (b < e && ascii_space(text[b])) ++b;
  while (e > b && ascii_space(text[e - 1])) --e;
  bool ascii_ends =
      b == e || (static_cast<unsigned char>(text[b]) < 0x80 && static_cast<unsigned char>(text[e - 1]) < 0x80);
  std::string t;
  if (ascii_ends) {
    t.reserve(e - b + room);
    t.append(text.substr(b, e - b));
  } else {
    t = trim_unicode_space(text);
  }
  if (!std::string_view(t).starts_with(bom)) return t;
  std::string rest = trim_unicode_space(std::string_view(t).substr(bom.size()));
  return std::string(bom) + rest;
}

// The line break a TOML text ends in: the last one when only white space follows it, none when
// its last line has no line break, one for a new document.
std::string_view final_line_break(std::optional<std::string_view> text, bool blank) {
  if (!text || blank) return "\n";
  std::size_t e = text->size();
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (e > 0 && ascii_space((*text)[e - 1])) {
    if ((*text)[e - 1] == '\n') return e >= 2 && (*text)[e - 2] == '\r' ? "\r\n" : "\n";
    --e;
  }
  return "";
}

// Why a set at a TOML key path failed, naming the key.
CoreError path_error(std::span<const std::string> path, const toml::PathError& e) {
  const std::string& key = path[e.key];
  if (e.kind == toml::PathError::Kind::NotATable)
    return CoreError::other(fmt::format("config key {} isn't a table", key));
  return CoreError::other(fmt::format("config key {} nests too deeply", key));
}

CoreError unreadable(std::string message) {
  return CoreError::app_change("config_unreadable", std::move(message));
}

}  // namespace

bool is_toml_path(const std::filesystem::path& path) { return path.extension() == ".toml"; }

namespace {

// The start of the first line from `from` on (a line's start) that opens with a bracket; none when
// no line of the text does. A last line of only white space may still open with one further on:
// `open` then gives its start.
std::size_t first_header_line(std::string_view text, std::size_t from, std::size_t& open) {
  open = std::string_view::npos;
  for (std::size_t line = from; line < text.size();) {
    std::size_t at = line;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at < text.size() && text[at] == '[') return line;
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      open = line;
      break;
    }
    line = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> top_level_string(std::string_view text, const std::filesystem::path& path,
                                            std::string_view key) {
  auto string_in = [&](std::string_view part) -> std::optional<std::string> {
    auto doc = parse_config_doc(part, path);
    if (!doc) return std::nullopt;
    auto value = doc->value_at({std::string(key)});
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
  };
  if (!is_toml_path(path)) return string_in(text);
  // The first line that opens with a bracket. One inside a multi-line string or array leaves that
  // value open in the part before it, which then fails to read: the whole text is read instead.
  std::size_t open = 0;
  const std::size_t header = first_header_line(text, 0, open);
  if (header == std::string_view::npos) return string_in(text);
  if (auto doc = parse_config_doc(text.substr(0, header), path)) {
    auto value = doc->value_at({std::string(key)});
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
  }
  return string_in(text);
}

std::optional<std::string> top_level_string_of_file(const std::filesystem::path& file, std::string_view key,
                                                    const std::filesystem::path& path) {
  if (is_toml_path(path)) {
    // Only the part up to the first table header is read when it reads as a document alone.
    std::string top;
    std::size_t from = 0, header = std::string_view::npos;
    const bool read = read_file_in_pieces(file, [&](std::string_view piece) {
      top.append(piece);
      std::size_t open = 0;
      header = first_header_line(top, from, open);
      from = open != std::string_view::npos ? open : top.size();
      return header == std::string_view::npos;
    });
    if (read && header == std::string_view::npos) return top_level_string(top, path, key);
    if (read && parse_config_doc(std::string_view(top).substr(0, header), path))
      return top_level_string(std::string_view(top).substr(0, header), path, key);
  }
  auto text = read_file_if_exists(file);
  if (!text || !*text) return std::nullopt;
  return top_level_string(**text, path, key);
}

std::optional<std::string> top_level_string_of_file(const std::filesystem::path& path, std::string_view key) {
  return top_level_string_of_file(path, key, path);
}

Result<ConfigDoc, CoreError> parse_config_doc(std::optional<std::string_view> text,
                                              const std::filesystem::path& path,
                                              std::optional<std::string_view> schema) {
  std::string t = text ? trimmed(*text, is_toml_path(path) ? kTomlEditRoom : 0) : std::string();
  if (is_toml_path(path)) {
    const bool blank = t.empty() || t == bom;
    // The trimmed text is the document's own: a large file is not copied once more.
    auto doc = toml::Document::parse_owned(std::move(t));
    if (!doc)
      return fail(unreadable(
          fmt::format("{} isn't valid TOML; run with --print and add the settings yourself", path.string())));
    return ConfigDoc(std::move(*doc), final_line_break(text, blank));
  }
  if (t.empty()) {
    json::Value object = json::Value::object();
    if (schema) object.push_member("$schema", json::Value(*schema));
    return ConfigDoc(std::move(object));
  }
  auto parsed = json::parse(t);
  if (!parsed || !parsed->is_object())
    return fail(unreadable(
        fmt::format("{} isn't plain JSON (it may have comments); run with --print and add the settings yourself",
                    path.string())));
  return ConfigDoc(json::plain(*parsed));
}

Result<void, CoreError> ConfigDoc::set(const std::vector<std::string>& path, const json::Value& value) {
  if (path.empty()) return fail(CoreError::other("empty config key"));
  if (auto* doc = std::get_if<toml::Document>(&doc_)) {
    auto r = doc->set(path, value);
    if (r) return Ok{};
    return fail(path_error(path, r.error()));
  }
  json::Value* cur = &std::get<json::Value>(doc_);
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (!cur->is_object()) return fail(CoreError::other(fmt::format("config key {} isn't an object", path[i])));
    json::Value* next = cur->find(path[i]);
    if (!next) next = &cur->push_member(path[i], json::Value::object());
    cur = next;
  }
  if (!cur->is_object()) return fail(CoreError::other(fmt::format("config key {} isn't an object", path.back())));
  cur->set(path.back(), json::plain(value));
  return Ok{};
}

Result<void, CoreError> ConfigDoc::set_all(std::span<const toml::PathValue> sets) {
  auto* doc = std::get_if<toml::Document>(&doc_);
  if (!doc) {
    for (const auto& s : sets)
      if (auto set = this->set(std::vector<std::string>(s.path.begin(), s.path.end()), *s.value); !set) return set;
    return Ok{};
  }
  for (const auto& s : sets)
    if (s.path.empty()) return fail(CoreError::other("empty config key"));
  std::size_t done = 0;
  auto r = doc->set_all(sets, done);
  if (r) return Ok{};
  return fail(path_error(sets[done].path, r.error()));
}

std::optional<json::Value> ConfigDoc::value_at(const std::vector<std::string>& path) const {
  if (const auto* doc = std::get_if<toml::Document>(&doc_)) return doc->value_at(path);
  const json::Value* v = &std::get<json::Value>(doc_);
  for (const auto& key : path) {
    if (!v->is_object()) return std::nullopt;
    v = v->find(key);
    if (!v) return std::nullopt;
  }
  return *v;
}

std::optional<std::string> ConfigDoc::string_at(const std::vector<std::string>& path) const {
  auto value = value_at(path);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

bool ConfigDoc::holds_nothing() const noexcept {
  if (const auto* doc = std::get_if<toml::Document>(&doc_)) return doc->holds_nothing();
  const json::Value& v = std::get<json::Value>(doc_);
  return v.is_object() && v.empty();
}

void ConfigDoc::remove(const std::vector<std::string>& path) {
  if (path.empty()) return;
  if (auto* doc = std::get_if<toml::Document>(&doc_)) {
    doc->remove(path);
    return;
  }
  json::Value& root = std::get<json::Value>(doc_);
  // The objects on the path, root first.
  std::vector<json::Value*> chain{&root};
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    json::Value* next = chain.back()->find(path[i]);
    if (!next || !next->is_object()) return;
    chain.push_back(next);
  }
  if (chain.back()->erase(path.back()) == 0) return;
  for (std::size_t i = chain.size() - 1; i >= 1 && chain[i]->empty(); --i) chain[i - 1]->erase(path[i - 1]);
}

std::string render_config_doc(const ConfigDoc& doc) {
  // An empty TOML document is its byte order mark, when it has one, or nothing.
  if (const auto* t = doc.toml()) {
    if (t->empty()) return t->text();
    // One copy of exactly its size: a large file's text is not copied again to grow it.
    std::string out;
    out.reserve(t->text().size() + doc.toml_end_.size());
    out += t->text();
    out += doc.toml_end_;
    return out;
  }
  return pretty_json_text(*doc.json());
}

std::string render_config_doc(ConfigDoc&& doc) {
  auto* t = std::get_if<toml::Document>(&doc.doc_);
  if (!t) return render_config_doc(doc);
  const bool empty = t->empty();
  std::string out = std::move(*t).take_text();
  if (!empty) out += doc.toml_end_;
  return out;
}

Result<json::Value, CoreError> config_doc_value(std::optional<std::string_view> text,
                                                const std::filesystem::path& path) {
  auto doc = parse_config_doc(text, path);
  if (!doc) return fail(std::move(doc).error());
  if (const auto* t = doc->toml()) return t->value();
  return *doc->json();
}

std::string pretty_json_text(const json::Value& value) {
  std::string out = json::write_pretty(value);
  out += '\n';
  return out;
}

}  // namespace vurn_core::connect
