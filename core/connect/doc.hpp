#pragma once

// Configuration documents: a coding app's configuration file read, edited at key paths and
// written back, whatever its format. A TOML file (Codex's config.toml) keeps its layout through
// toml::Document: comments, blank lines, key order and formatting survive, and an edit changes
// only what it touches. A JSON file (Claude Code, Claude Desktop, OpenCode) is a plain object whose
// members keep their order: members read stay in file order, new ones go last, a replaced one keeps
// its place, and a member named twice keeps its first place and its last value. A file that does
// not parse is refused (category "config_unreadable") and never rewritten.
//
// The text is trimmed of Unicode white space at both ends first (a leading byte order mark stays in
// front of a TOML text and the white space after it goes too), so an untouched document renders as
// its trimmed text. A TOML text that ended in a line break renders with one line break after its
// last line (the style of the text's last one), one that did not with none, and a new one (no
// text, or only white space) with one: a line a person appends to the file must not join the
// last. An empty document renders as the empty text (JSON: "{}" and a line break); a TOML text of
// only a byte order mark keeps it, as one that gets keys keeps it in front of them.
//
// A JSON document is written again from its value, so spellings that are not the writer's own
// change: 1e3 and 1E3 become 1000.0, 1.50 becomes 1.5, 1.0e2 becomes 100.0, -0 becomes -0.0, an
// integer beyond 64 bits becomes a float (123456789012345678901234567890 is 1.2345678901234568e29),
// and an escaped character that needs no escape (\/, \u00e9) is written as itself.
//
// Removing prunes only the tables or objects that the removal emptied: when nothing was removed,
// an empty table or object on the path stays.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"
#include "core/toml/document.hpp"

namespace vurn_core::connect {

// Whether a path names a TOML file: its extension is exactly "toml" (".TOML" is not, and a name
// that only begins with a dot has no extension).
bool is_toml_path(const std::filesystem::path& path);

class ConfigDoc {
 public:
  enum class Kind { Toml, Json };

  Kind kind() const noexcept { return doc_.index() == 0 ? Kind::Toml : Kind::Json; }

  // Sets the value at a key path: "empty config key" for an empty path; a key on the way that
  // holds no object (JSON) gives "config key {key} isn't an object", naming the key that was to be
  // looked up in it; one that holds no table (TOML) "config key {key} isn't a table", naming that
  // key. In JSON a null is stored as null; in TOML it removes the key.
  Result<void, CoreError> set(const std::vector<std::string>& path, const json::Value& value);

  // set for each of `sets` in turn, ending at the first failure (with its error). A TOML
  // document takes new top-level keys in a row at once (toml::Document::set_all).
  Result<void, CoreError> set_all(std::span<const toml::PathValue> sets);

  // Removes the value at a key path, and then the tables or objects on the path that this left
  // empty, nearest first (never the root). A key on the way that is missing or holds no table or
  // object makes it do nothing; so does an empty path.
  void remove(const std::vector<std::string>& path);

  // The content at a key path, as config_doc_value's value holds it; none when a key on the way is
  // missing or holds no object. Reading one key this way leaves the rest of a TOML document as text.
  std::optional<json::Value> value_at(const std::vector<std::string>& path) const;
  // The string at a key path, read as value_at reads it; none when it holds another value or none.
  std::optional<std::string> string_at(const std::vector<std::string>& path) const;
  // Whether the content is an empty object.
  bool holds_nothing() const noexcept;

  // The TOML document or JSON object inside (the other is null).
  const toml::Document* toml() const noexcept { return std::get_if<toml::Document>(&doc_); }
  const json::Value* json() const noexcept { return std::get_if<json::Value>(&doc_); }

 private:
  friend Result<ConfigDoc, CoreError> parse_config_doc(std::optional<std::string_view>,
                                                       const std::filesystem::path&,
                                                       std::optional<std::string_view>);
  friend std::string render_config_doc(const ConfigDoc& doc);
  friend std::string render_config_doc(ConfigDoc&& doc);
  ConfigDoc(toml::Document doc, std::string_view end) : doc_(std::move(doc)), toml_end_(end) {}
  explicit ConfigDoc(json::Value object) : doc_(std::move(object)) {}

  std::variant<toml::Document, json::Value> doc_;
  // What follows a TOML text's last line: "", "\n" or "\r\n".
  std::string toml_end_;
};

// Reads a configuration file's text (none when the file is missing) as the document its path's
// extension asks for. A missing or blank text gives an empty document; a JSON one then holds only
// "$schema" set to `schema` when one is given.
Result<ConfigDoc, CoreError> parse_config_doc(std::optional<std::string_view> text,
                                              const std::filesystem::path& path,
                                              std::optional<std::string_view> schema = std::nullopt);

// The string a configuration text holds at a key of its top level; none when it holds another
// value there or none, or when the text does not parse. A TOML text is read only up to its first
// table header, as every top-level key that holds no table stands before it: the tables of a large
// file stay unread.
std::optional<std::string> top_level_string(std::string_view text, const std::filesystem::path& path,
                                            std::string_view key);

// The same of a file's text now (none when the file is missing or can't be read); of a TOML file
// only the part up to its first table header is read when that part reads alone.
std::optional<std::string> top_level_string_of_file(const std::filesystem::path& path, std::string_view key);
// The same of a file that holds the text of one at `path` (a kept copy of it), read as `path` says.
std::optional<std::string> top_level_string_of_file(const std::filesystem::path& file, std::string_view key,
                                                    const std::filesystem::path& path);

// The text to write to the file: the TOML document's text, or pretty_json_text of the object.
std::string render_config_doc(const ConfigDoc& doc);
// The same, taking a TOML document's text out of it rather than copying it.
std::string render_config_doc(ConfigDoc&& doc);

// The file's content as a plain JSON value (parsed as parse_config_doc does, with no schema); the
// tables of a TOML document become objects (see toml::Document::value).
Result<json::Value, CoreError> config_doc_value(std::optional<std::string_view> text,
                                                const std::filesystem::path& path);

// Pretty JSON: each member and element on its own line, two more spaces per level, ": " after
// names, "{}" and "[]" when empty, strings as UTF-8 with only the escapes JSON requires, and
// exactly one line break at the end.
std::string pretty_json_text(const json::Value& value);

}  // namespace vurn_core::connect
