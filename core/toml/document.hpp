#pragma once

// A TOML 1.0 document that keeps its layout: it reads a text, answers with its content as a JSON
// value, and edits values at key paths so that only the bytes an edit touches change. No library
// of the system keeps comments and order, so the editor is our own.
//
// Layout model. The text is a run of lines, and every byte belongs to exactly one of them: a blank
// line, a comment line, a key line (indentation, key, the spacing around `=`, the value, which may
// span several physical lines for multi-line strings and arrays, a trailing comment, its line end)
// or a table header (`[t]`, `[[t]]`, with its trailing comment). A leading byte order mark belongs
// to the document. An untouched document renders as the text it was read from.
//
// The configuration documents (connect/doc.hpp) hand it their text trimmed of Unicode white space
// at both ends, so that their untouched documents render as the trimmed text.
//
// Attachment. Comment and blank lines belong to the item (key line or header) that follows them;
// those after the last item belong to the document's end. A table ends with its last key line (its
// header when it has none), so the comments after it belong to what follows.
//
// Placement of what an edit adds:
// - A new key goes after the last key line of its table (right after the header when the table
//   has none). For the root that is before the comments and blank lines that precede the first
//   header, and the very start of the document when there are no root keys.
// - A key of a table made of dotted keys (`a.x = 1`) is written as a dotted key line after the last
//   line of that group, so interleaved lines (`a.x`, `b`, `a.y`) keep their order.
// - A table that a set creates gets a header of its own (`[a.b]`, also under a table made of dotted
//   keys) and goes right after the last section of its parent's subtree; a new top-level table at
//   the end, before a trailing comment block. Tables that would hold only other tables get no
//   header (setting a.b.c in an empty document writes `[a.b]` and no `[a]`).
// - A table that only headers below it made (`[a.b]` without `[a]`) and that gets a key of its own
//   gets its header just before the first section below it, above that section's comments.
// - One blank line goes before a new header unless nothing precedes it. New headers and keys are
//   written plainly, bare when they match [A-Za-z0-9_-]+ and basic-quoted otherwise, never copying
//   a neighbour's spacing.
// - In an inline table a new member goes after the last one (`{ a = 1 }` gives
//   `{ a = 1, b = 2 }`), or after the last member of its dotted group; the other members stay as
//   written. A set below a missing key of an inline table writes a nested inline table.
// - New values: strings basic with \b \t \n \f \r \" \\ and \uXXXX for the other control
//   characters, literal when the text holds a backslash and nothing a literal can't hold, multi-line
//   basic when it holds a line break; integers in decimal; floats in the shortest digits that read
//   back, without exponent, with ".0" on integral values (nan, inf, -inf as such). A replaced value
//   takes its new form and keeps the spacing and comment around the old one.
// - Line ends: existing lines keep theirs; new lines take the style of the text's first line break
//   (LF when there is none). An edit adds a line end before each new line, never after the last, and
//   the text never ends in white space after an edit; an empty document renders as the empty text.
//
// Removal takes a key's line with its trailing comment (a table: its header lines and key lines
// with theirs, and the one blank line right before each header, as a set put it there); the
// comment and other blank lines around them stay. In an inline table a member goes with
// the separator that follows it (the one before it when it was the last).
//
// Validity is that of TOML 1.0: all value types, the four string forms, dotted keys, inline tables,
// arrays of tables and the redefinition rules (a table is defined once; a table made of dotted keys
// takes no header and no dotted keys from another section, though sub-tables get headers; inline
// tables and arrays are closed). Seconds run 00-59 (no leap second). Integers must fit 64 bits;
// a float too large for a double reads as infinity. Containers (tables, arrays, inline tables)
// nest at most 128 deep, the root counting as one: deeper text is refused so that a crafted file
// cannot exhaust the stack. In multi-line strings a CRLF line break reads as "\n".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/foundation/result.hpp"
#include "core/json/value.hpp"
#include "core/toml/error.hpp"

namespace vurn_core::toml {

// Why a set at a key path failed; `key` is the index of the key in the path that it names.
struct PathError {
  enum class Kind : std::uint8_t {
    // The key's item is a value or an array of tables, so the path can't go through it.
    NotATable,
    // The result would nest deeper than max_depth.
    TooDeep,
  };
  Kind kind = Kind::NotATable;
  std::size_t key = 0;
};

// One set of a list of them (Document::set_all).
struct PathValue {
  std::span<const std::string> path;
  const json::Value* value = nullptr;
};

namespace detail {
struct Model;
}

class Document {
 public:
  // An empty document.
  Document();
  Document(const Document&);
  Document(Document&&) noexcept;
  Document& operator=(const Document&);
  Document& operator=(Document&&) noexcept;
  ~Document();

  static Result<Document, ParseError> parse(std::string_view text);
  // The same for a text the document takes over, without a copy of it.
  static Result<Document, ParseError> parse_owned(std::string text);

  // The document's text with its layout.
  const std::string& text() const noexcept;
  // The text taken out of the document, without a copy; the document is then only destroyed or
  // assigned.
  std::string take_text() && noexcept;
  bool empty() const noexcept;

  // The content: the root table as a JSON object, members in document order (the order in which
  // keys first appear); tables, inline tables and the tables of arrays of tables become objects,
  // arrays arrays; strings, integers, floats and booleans the same JSON values; dates and times
  // the strings of their RFC 3339 text as written.
  json::Value value() const;
  // The content at a key path, as value() gives it; none when a key on the way is missing or holds
  // no table. Only the item itself is read, not the whole document.
  std::optional<json::Value> value_at(std::span<const std::string> path) const;
  // Whether the root table holds nothing (value() is an empty object).
  bool holds_nothing() const noexcept;

  // Sets the value at a non-empty key path, creating the tables on the way (see the placement
  // rules above). A null value removes the key instead (nothing is created for it, nothing is
  // pruned). Numbers become integers when they fit a signed 64-bit integer, else floats; arrays and
  // objects become arrays and inline tables, with null elements and members left out. When the
  // key's item was a value, the new value takes its place; a table under the key is removed and the
  // key written anew.
  Result<void, PathError> set(std::span<const std::string> path, const json::Value& value);

  // set for each of `sets` in turn, ending at the first that fails (`done`: the number made before
  // it, or all). The text comes out as a loop of set would make it. New top-level keys in a row
  // (with replaced top-level values and removals of missing keys between them) go into the text
  // at once: the top of a large document is read again once for all of them. On a failure the
  // document holds some of the sets after the failed one's predecessors.
  Result<void, PathError> set_all(std::span<const PathValue> sets, std::size_t& done);

  // Removes the item at the key path (nothing when a key on the way is missing or no table), then
  // removes the tables on the path that this left empty, nearest first; never the root. A table
  // that was empty already stays.
  void remove(std::span<const std::string> path);

 private:
  explicit Document(std::unique_ptr<detail::Model> model);
  std::unique_ptr<detail::Model> m_;
};

// The text of a JSON value written as a new TOML value (the forms above); null elements and members
// are left out, a null itself gives the empty text. Line breaks inside multi-line strings are
// `newline`.
std::string value_text(const json::Value& value, std::string_view newline = "\n");
// A key written plainly: bare when it matches [A-Za-z0-9_-]+, else basic-quoted.
std::string key_text(std::string_view key);

}  // namespace vurn_core::toml
