#pragma once

// The parsed form of a document, shared by the parser, the value reader and the editor; not for
// use outside the toml module. Everything refers to the text by byte offsets, so a model is a few
// flat vectors that a re-parse refills without allocating again.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/result.hpp"
#include "core/json/value.hpp"
#include "core/toml/error.hpp"

namespace vurn_core::toml::detail {

inline constexpr std::uint32_t none = 0xFFFFFFFFu;
// Marks a container index as an inline table's node (else it is a section index).
inline constexpr std::uint32_t inline_bit = 0x80000000u;

enum class NodeKind : std::uint8_t {
  Table,          // root, header, implicit, dotted, element or inline table
  ArrayOfTables,  // the array that [[headers]] build
  Array,          // a static array value
  String,
  Integer,
  Float,
  Boolean,
  DateTime,  // offset or local date-time, local date, local time
};

enum class TableForm : std::uint8_t {
  Root,
  Header,    // [t]
  Implicit,  // made by a header or array header further down ([a.b] makes a)
  Dotted,    // made by dotted keys in one container (a section or an inline table)
  Element,   // one table of an array of tables
  Inline,    // { ... }
  None,      // not a table
};

struct Node {
  NodeKind kind = NodeKind::Table;
  TableForm form = TableForm::None;
  std::uint8_t depth = 0;  // containers from the root, the root being 1; 0 for scalars
  bool key_in_arena = false;
  std::uint32_t parent = none;
  std::uint32_t first_child = none;
  std::uint32_t last_child = none;
  std::uint32_t next_sibling = none;
  std::uint32_t children = 0;
  // The node's name in its parent (none for array elements): in the text or in the key arena.
  std::uint32_t key_off = 0;
  std::uint32_t key_len = 0;
  // Values: the text of the value. Inline tables: from `{` to just after `}`.
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  // Dotted tables: their container. Header and element tables: their section.
  std::uint32_t container = none;
  // Values defined by a key/value pair: that entry.
  std::uint32_t entry = none;
};

// One key/value pair: a key line of a section or a member of an inline table.
struct Entry {
  std::uint32_t container = 0;  // section index, or inline table node | inline_bit
  std::uint32_t key_begin = 0;  // the whole (dotted) key's text
  std::uint32_t key_end = 0;
  std::uint32_t value = none;  // the value node of the last key
  std::uint32_t line = none;   // section entries: their line
};

enum class LineKind : std::uint8_t { Blank, Comment, KeyValue, Header, ArrayHeader };

struct Line {
  LineKind kind = LineKind::Blank;
  std::uint32_t begin = 0;  // first byte (indentation included)
  std::uint32_t end = 0;    // just after the content, before the line end
  std::uint32_t next = 0;   // first byte of the next line (end of text for the last)
  std::uint32_t section = 0;
  std::uint32_t node = none;  // key lines: their value node; headers: their table
};

struct Section {
  std::uint32_t header = none;  // header line; none for the root section
  std::uint32_t table = 0;
  std::uint32_t last_item = none;  // last header or key line
};

struct Model {
  std::string text;
  std::uint32_t body = 0;      // 3 with a byte order mark, else 0
  std::string newline = "\n";  // style of the first line break
  std::vector<Node> nodes;     // nodes[0] is the root table
  std::vector<Entry> entries;
  std::vector<Line> lines;
  std::vector<Section> sections;
  std::string arena;  // decoded quoted keys that differ from their text
  // Open-addressing index from (parent, key) to the child node of a large table (one with more
  // than kIndexedAbove children; a smaller one's children are walked): each slot holds the node
  // id in its low half and the upper half of the key's hash above it (all ones: empty), so that a
  // probe reads a node only when the hashes agree.
  // Stale after a part of the model moved (its node ids changed): a lookup then walks the
  // parent's children, or builds the index again first when the parent has many, and an entry
  // into the index builds it again first.
  static constexpr std::uint32_t kIndexedAbove = 8;
  mutable std::vector<std::uint64_t> slots;
  mutable std::uint32_t used = 0;  // the slots in use; counted again when a stale index is built
  mutable bool stale = false;

  std::string_view key(const Node& n) const {
    return n.key_in_arena ? std::string_view(arena).substr(n.key_off, n.key_len)
                          : std::string_view(text).substr(n.key_off, n.key_len);
  }
  std::string_view key(std::uint32_t id) const { return key(nodes[id]); }
  std::string_view slice(std::uint32_t b, std::uint32_t e) const {
    return std::string_view(text).substr(b, e - b);
  }

  // The child of a table named `key`, or none.
  std::uint32_t find(std::uint32_t parent, std::string_view key) const {
    std::uint64_t hash;
    return find(parent, key, hash);
  }
  // The same, leaving the key's hash for index().
  std::uint32_t find(std::uint32_t parent, std::string_view key, std::uint64_t& hash) const;
  // A named child just linked into its table: into the index when the table is large (all its
  // children when it has just grown so).
  void enter(std::uint32_t child, std::uint64_t hash) const;
  // Puts a named child into the index, which must not be stale.
  void index(std::uint32_t child, std::uint64_t hash) const;
  // Whether the index holds node `n` (when it is not stale).
  bool indexed(const Node& n) const;
  // Builds the index again from the nodes.
  void reindex() const;
  // Whether `id` is `ancestor` or lies below it.
  bool within(std::uint32_t id, std::uint32_t ancestor) const {
    for (; id != none; id = nodes[id].parent)
      if (id == ancestor) return true;
    return false;
  }
};

// Parses `text` into `m` (its text is taken over). On failure `m` is left in no useful state.
Result<void, ParseError> parse_into(Model& m, std::string text);
// The same for `m`'s own text with `more` added after it in place, read from `from` on: the bytes
// between the end of `m`'s text and `from` are the line break that ends its last line, when that
// line had none. The model comes out as parse_into would make it, without reading the old text
// again. On failure `m` is left in no useful state (its text is the longer one).
Result<void, ParseError> parse_more(Model& m, std::string_view more, std::uint32_t from);

// The same for a new text that is `front` followed by `m`'s own text from its first table header
// on, which stood at `old_top`: only the front is read, it takes the place of the text before the
// header, and the model of the rest is moved along. False, with `m` as it was, when the model
// can't be made that way (the front does not read, or the rest refers to it); the whole text is
// then to be read.
bool reparse_top(Model& m, std::string front, std::uint32_t old_top);

// The decoded text of a string value node.
std::string decode_string(const Model& m, const Node& n);
// The document's content (Document::value).
json::Value model_value(const Model& m);
// The content of node `id` and what lies below it.
json::Value node_value(const Model& m, std::uint32_t id);

}  // namespace vurn_core::toml::detail
