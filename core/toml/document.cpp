// The document and its edits. An edit is worked out on the model as a few splices of the text
// (bytes replaced, lines inserted or taken out, by the placement rules of document.hpp), and the
// text is then read again, so that the model always describes exactly the text it holds.

#include "core/toml/document.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/toml/model.hpp"

namespace vurn_core::toml {

using detail::Entry;
using detail::inline_bit;
using detail::Line;
using detail::LineKind;
using detail::Model;
using detail::Node;
using detail::NodeKind;
using detail::none;
using detail::TableForm;

std::string ParseError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace {

struct Splice {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::string text;
};

// How deep a value nests (0 for scalars), counted no further than `cap`.
unsigned value_depth(const json::Value& v, unsigned cap) {
  if (cap == 0) return 0;
  unsigned inner = 0;
  if (v.is_array()) {
    for (const auto& e : v.elements()) inner = std::max(inner, value_depth(e, cap - 1));
    return inner + 1;
  }
  if (v.is_object()) {
    for (const auto& m : v.members()) inner = std::max(inner, value_depth(m.value, cap - 1));
    return inner + 1;
  }
  return 0;
}

class Editor {
 public:
  explicit Editor(Model& m) : m_(m) {}

  struct Walk {
    std::uint32_t table = 0;  // the deepest table reached
    std::size_t next = 0;     // index of the first key not found (path.size() - 1 when all were)
    bool blocked = false;     // path[next] names something that is no table
  };

  Walk walk(std::span<const std::string> path) const {
    Walk w;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      std::uint32_t child = m_.find(w.table, path[i]);
      if (child == none) {
        w.next = i;
        return w;
      }
      if (m_.nodes[child].kind != NodeKind::Table) {
        w.next = i;
        w.blocked = true;
        return w;
      }
      w.table = child;
    }
    w.next = path.size() - 1;
    return w;
  }

  // Applies the splices and reads the text again; on a failure the old text stays.
  bool commit(std::vector<Splice> splices) {
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    if (auto front = new_front(splices)) {
      // Only the part before the first table header changed (a new top-level key): that part is
      // made and read again, the text after it stays where it is, and the model of the tables
      // after it moves along. A large file is not copied for a key near its top.
      std::string newline = m_.newline;
      const std::uint32_t header = m_.lines[m_.sections[1].header].begin;
      if (detail::reparse_top(m_, std::move(*front), header)) {
        m_.newline = newline;
        return true;
      }
    }
    if (auto more = appended_text(splices)) {
      // Only lines after the end: the model of the old text is the start of the new one's, and the
      // reading goes on from there (a new section or key at the end of a large file reads only
      // itself, and the text grows in place).
      std::string newline = m_.newline;
      const std::size_t old_size = m_.text.size();
      if (detail::parse_more(m_, more->first, more->second)) {
        m_.newline = newline;
        return true;
      }
      auto back = detail::parse_into(m_, m_.text.substr(0, old_size));
      (void)back;
      m_.newline = newline;
      return false;
    }
    const std::string& t = m_.text;
    std::string out;
    out.reserve(t.size() + 256);
    std::uint32_t at = 0;
    for (const Splice& s : splices) {
      out.append(t, at, s.begin - at);
      out += s.text;
      at = s.end;
    }
    out.append(t, at, std::string::npos);
    // The text neither starts nor ends in white space (a byte order mark stays in front).
    std::size_t body = m_.body;
    std::size_t lead = body;
    while (lead < out.size() && (out[lead] == ' ' || out[lead] == '\t' || out[lead] == '\n' || out[lead] == '\r'))
      ++lead;
    out.erase(body, lead - body);
    std::size_t tail = out.size();
    while (tail > body &&
           (out[tail - 1] == ' ' || out[tail - 1] == '\t' || out[tail - 1] == '\n' || out[tail - 1] == '\r'))
      --tail;
    out.resize(tail);
    std::string newline = m_.newline;
    // The old text is only kept for a failed read, never copied.
    std::string old = std::move(m_.text);
    if (!detail::parse_into(m_, std::move(out))) {
      auto back = detail::parse_into(m_, std::move(old));
      (void)back;
      m_.newline = newline;
      return false;
    }
    m_.newline = newline;
    return true;
  }

  // When every splice adds text at the old text's end and the new text is the old one with more
  // after it (once the new text's white space at its end is trimmed): that text, and the first
  // byte after the line break that ends the old text's last line (the line break a splice put
  // there when the line had none), where the reading can go on from the model of the old one.
  // None when the whole text must be read again.
  std::optional<std::pair<std::string, std::uint32_t>> appended_text(const std::vector<Splice>& splices) const {
    const std::string& t = m_.text;
    if (splices.empty() || m_.lines.empty() || t.size() <= m_.body) return std::nullopt;
    for (const Splice& s : splices)
      if (s.begin < t.size()) return std::nullopt;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // White space in front would be trimmed from the old text.
    if (space(t[m_.body])) return std::nullopt;
    std::string more;
    for (const Splice& s : splices) more += s.text;
    std::size_t end = more.size();
    while (end > 0 && space(more[end - 1])) --end;
    if (end == 0) return std::nullopt;  // the trim would reach into the old text
    more.resize(end);
    const Line& last = m_.lines.back();
    auto from = static_cast<std::uint32_t>(t.size());
    if (last.next == from && last.end == from) {
      // The last line ends at the end of the text: the new text must break it off.
      if (more.starts_with("\r\n"))
        from += 2;
      else if (more[0] == '\n')
        from += 1;
      else
        return std::nullopt;
    } else if (last.next != from) {
      return std::nullopt;
    }
    return std::pair{std::move(more), from};
  }

  // The text before the first table header with the splices made and its white space in front
  // trimmed, when every splice lies before that header and the text as a whole comes out as the
  // front followed by the old text from the header on; none otherwise.
  std::optional<std::string> new_front(const std::vector<Splice>& splices) const {
    if (m_.sections.size() < 2) return std::nullopt;
    const std::string& t = m_.text;
    const std::uint32_t header = m_.lines[m_.sections[1].header].begin;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // A text ending in white space loses it, and a front trimmed away would trim the header's
    // indentation as well: those are read as a whole.
    if (header >= t.size() || space(t.back())) return std::nullopt;
    for (const Splice& s : splices)
      if (s.end > header) return std::nullopt;
    std::string front;
    front.reserve(header + 256);
    std::uint32_t at = 0;
    for (const Splice& s : splices) {
      front.append(t, at, s.begin - at);
      front += s.text;
      at = s.end;
    }
    front.append(t, at, header - at);
    const std::size_t body = m_.body;
    std::size_t lead = body;
    while (lead < front.size() && space(front[lead])) ++lead;
    if (lead == front.size() && space(t[header])) return std::nullopt;
    front.erase(body, lead - body);
    return front;
  }

  // Replaces the text of scalar node `id` by a scalar's text in place. The tree keeps its shape,
  // so the model is brought along by moving every offset behind the old text instead of reading
  // the text again.
  void replace_scalar(std::uint32_t id, const std::string& text, NodeKind kind) {
    Node& n = m_.nodes[id];
    const std::uint32_t old_end = n.end;
    const auto delta = static_cast<std::int64_t>(text.size()) - static_cast<std::int64_t>(n.end - n.begin);
    m_.text.replace(n.begin, n.end - n.begin, text);
    n.kind = kind;
    auto move = [&](std::uint32_t& x) {
      if (x >= old_end) x = static_cast<std::uint32_t>(x + delta);
    };
    for (Node& o : m_.nodes) {
      move(o.begin);
      move(o.end);
      if (!o.key_in_arena) move(o.key_off);
    }
    for (Entry& e : m_.entries) {
      move(e.key_begin);
      move(e.key_end);
    }
    for (Line& l : m_.lines) {
      move(l.begin);
      move(l.end);
      move(l.next);
    }
  }

  // --- where things are --------------------------------------------------------------------

  bool has_line_end(const Line& l) const { return l.next > l.end; }

  // Inserts whole lines after line `index`, or at the start of the body when index is none.
  Splice lines_after(std::uint32_t index, const std::vector<std::string>& lines) const {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += m_.newline;
      joined += lines[i];
    }
    if (index == none) {
      bool content = m_.text.size() > m_.body;
      return {m_.body, m_.body, content ? joined + m_.newline : joined};
    }
    const Line& l = m_.lines[index];
    if (has_line_end(l)) return {l.next, l.next, joined + m_.newline};
    return {l.next, l.next, m_.newline + joined};
  }

  // A new section (a header and one key line) after line `index` (none: at the start).
  Splice section_after(std::uint32_t index, std::string header, std::string key_line) const {
    if (index == none) return lines_after(index, {std::move(header), std::move(key_line)});
    return lines_after(index, {"", std::move(header), std::move(key_line)});
  }

  std::vector<std::uint32_t> members_of(std::uint32_t inline_table) const {
    std::vector<std::uint32_t> out;
    const std::uint32_t container = inline_table | inline_bit;
    for (std::uint32_t i = 0; i < m_.entries.size(); ++i)
      if (m_.entries[i].container == container) out.push_back(i);
    return out;
  }

  // The inline table whose members hold the keys of table `t`, or none when they are lines.
  std::uint32_t inline_holder(std::uint32_t t) const {
    const Node& n = m_.nodes[t];
    if (n.form == TableForm::Inline) return t;
    if (n.form == TableForm::Dotted && (n.container & inline_bit)) return n.container & ~inline_bit;
    return none;
  }

  // The table whose text the keys of entries in `container` are relative to.
  std::uint32_t container_table(std::uint32_t container) const {
    if (container & inline_bit) return container & ~inline_bit;
    return m_.sections[container].table;
  }

  // The key path from `base` down to `t`, written plainly and joined by dots.
  std::string relative_key(std::uint32_t t, std::uint32_t base) const {
    std::vector<std::string_view> keys;
    for (std::uint32_t id = t; id != base && id != none; id = m_.nodes[id].parent) keys.push_back(m_.key(id));
    std::string out;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      if (!out.empty()) out += '.';
      out += key_text(*it);
    }
    return out;
  }

  std::string header_of(std::uint32_t t, std::span<const std::string> more) const {
    std::string h = "[" + relative_key(t, 0);
    for (const std::string& k : more) {
      if (h.size() > 1) h += '.';
      h += key_text(k);
    }
    return h + "]";
  }

  // The last line of table `t`'s subtree: its own section or sections below it, and the section
  // that holds its dotted lines; none when there is no such line.
  std::uint32_t last_line_of_subtree(std::uint32_t t) const {
    std::uint32_t last = none;
    auto take = [&](std::uint32_t line) {
      if (line != none && (last == none || line > last)) last = line;
    };
    for (const auto& s : m_.sections)
      if (m_.within(s.table, t)) take(s.last_item);
    const Node& n = m_.nodes[t];
    if (n.form == TableForm::Dotted && !(n.container & inline_bit)) take(m_.sections[n.container].last_item);
    return last;
  }

  // --- splices -------------------------------------------------------------------------------

  Splice remove_line(const Line& l) const { return {l.begin, l.next, {}}; }

  // Every line of table or value `id`'s subtree: headers and key lines, and with each header the
  // blank line right before it, which a set puts there: a table added and removed again leaves
  // the text as it was.
  std::vector<Splice> remove_lines_within(std::uint32_t id, std::uint32_t except_line = none) const {
    std::vector<Splice> out;
    for (std::uint32_t i = 0; i < m_.lines.size(); ++i) {
      const Line& l = m_.lines[i];
      if (l.node == none || i == except_line) continue;
      if (!m_.within(l.node, id)) continue;
      const bool header = l.kind == LineKind::Header || l.kind == LineKind::ArrayHeader;
      if (header && i > 0 && m_.lines[i - 1].kind == LineKind::Blank) out.push_back(remove_line(m_.lines[i - 1]));
      out.push_back(remove_line(l));
    }
    return out;
  }

  // The members of an inline table rewritten without the members `drop`; `substitute` (when set)
  // replaces the text of member `substitute_entry`. Kept members keep their bytes and the
  // separator that followed them.
  Splice rebuild_inline(std::uint32_t table, const std::vector<std::uint32_t>& drop,
                        std::uint32_t substitute_entry = none, const std::string& substitute = {}) const {
    const Node& t = m_.nodes[table];
    std::vector<std::uint32_t> members = members_of(table);
    std::vector<std::uint32_t> kept;
    for (std::uint32_t e : members)
      if (std::find(drop.begin(), drop.end(), e) == drop.end()) kept.push_back(e);
    Splice s{t.begin + 1, t.end - 1, {}};
    if (kept.empty()) return s;
    const Entry& first = m_.entries[members.front()];
    s.text.append(m_.slice(t.begin + 1, first.key_begin));
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const Entry& e = m_.entries[kept[k]];
      std::uint32_t value_end = m_.nodes[e.value].end;
      if (kept[k] == substitute_entry)
        s.text += substitute;
      else
        s.text.append(m_.slice(e.key_begin, value_end));
      if (k + 1 < kept.size()) {
        auto pos = std::find(members.begin(), members.end(), kept[k]) - members.begin();
        s.text.append(m_.slice(value_end, m_.entries[members[pos + 1]].key_begin));
      }
    }
    s.text.append(m_.slice(m_.nodes[m_.entries[members.back()].value].end, t.end - 1));
    return s;
  }

  // A new member in inline table `table`, after the last member within `group` (any member
  // when group is none).
  Splice add_member(std::uint32_t table, std::uint32_t group, const std::string& member) const {
    std::uint32_t after = none;
    std::vector<std::uint32_t> members = members_of(table);
    for (std::uint32_t e : members)
      if (group == none || m_.within(m_.entries[e].value, group)) after = e;
    if (after == none && !members.empty()) after = members.back();
    if (after == none) {
      const Node& t = m_.nodes[table];
      return {t.begin + 1, t.end - 1, " " + member + " "};
    }
    std::uint32_t at = m_.nodes[m_.entries[after].value].end;
    return {at, at, ", " + member};
  }

  // --- operations ----------------------------------------------------------------------------

  // Writes `key = value` into existing table `t`, which has no such key.
  bool insert_key(std::uint32_t t, const std::string& key, const std::string& value) {
    const Node& n = m_.nodes[t];
    std::string plain_key = key_text(key);
    if (std::uint32_t holder = inline_holder(t); holder != none) {
      if (holder == t) return commit({add_member(t, none, plain_key + " = " + value)});
      return commit({add_member(holder, t, relative_key(t, holder) + "." + plain_key + " = " + value)});
    }
    std::string line = plain_key + " = " + value;
    switch (n.form) {
      case TableForm::Dotted: {
        std::uint32_t after = none;
        for (std::uint32_t i = 0; i < m_.lines.size(); ++i) {
          const Line& l = m_.lines[i];
          if (l.kind == LineKind::KeyValue && l.section == n.container && m_.within(l.node, t)) after = i;
        }
        std::string dotted = relative_key(t, m_.sections[n.container].table) + "." + line;
        return commit({lines_after(after, {dotted})});
      }
      case TableForm::Root: return commit({lines_after(last_key_line(0), {line})});
      case TableForm::Header:
      case TableForm::Element: return commit({lines_after(m_.sections[n.container].last_item, {line})});
      case TableForm::Implicit: {
        // Its header goes above the first section below it, before that section's comments.
        std::uint32_t first = none;
        for (const auto& s : m_.sections)
          if (s.header != none && m_.within(s.table, t)) {
            first = s.header;
            break;
          }
        if (first == none) return false;
        std::uint32_t after = none;
        for (std::uint32_t i = first; i-- > 0;) {
          if (m_.lines[i].kind != LineKind::Blank && m_.lines[i].kind != LineKind::Comment) {
            after = i;
            break;
          }
        }
        return commit({section_after(after, header_of(t, {}), line)});
      }
      default: return false;
    }
  }

  std::uint32_t last_key_line(std::uint32_t section) const {
    std::uint32_t last = none;
    for (std::uint32_t i = 0; i < m_.lines.size() && m_.lines[i].section == section; ++i)
      if (m_.lines[i].kind == LineKind::KeyValue) last = i;
    return last;
  }

  // Writes the missing tables path[from..size-2] under existing table `t` and the key
  // path.back() = value in the deepest of them.
  bool create(std::uint32_t t, std::span<const std::string> rest, const json::Value& value) {
    if (std::uint32_t holder = inline_holder(t); holder != none) {
      json::Value nested = value;
      for (std::size_t i = rest.size() - 1; i >= 1; --i) {
        json::Value wrap = json::Value::object();
        wrap.push_member(rest[i], std::move(nested));
        nested = std::move(wrap);
      }
      std::string member = key_text(rest[0]) + " = " + value_text(nested, m_.newline);
      if (holder == t) return commit({add_member(t, none, member)});
      return commit({add_member(holder, t, relative_key(t, holder) + "." + member)});
    }
    std::string header = header_of(t, rest.first(rest.size() - 1));
    std::string line = key_text(rest.back()) + " = " + value_text(value, m_.newline);
    return commit({section_after(last_line_of_subtree(t), std::move(header), std::move(line))});
  }

  // Replaces dotted table `d` (named `key`) by `key = value`, in the place of its first line or
  // member; the rest of its subtree goes.
  bool replace_dotted(std::uint32_t d, const std::string& value) {
    const Node& n = m_.nodes[d];
    const std::uint32_t base = container_table(n.container);
    std::string key = relative_key(d, base);
    if (n.container & inline_bit) {
      std::uint32_t table = n.container & ~inline_bit;
      std::vector<std::uint32_t> drop;
      std::uint32_t first = none;
      for (std::uint32_t e : members_of(table)) {
        if (!m_.within(m_.entries[e].value, d)) continue;
        if (first == none)
          first = e;
        else
          drop.push_back(e);
      }
      return commit({rebuild_inline(table, drop, first, key + " = " + value)});
    }
    std::uint32_t first = none;
    for (std::uint32_t i = 0; i < m_.lines.size(); ++i) {
      const Line& l = m_.lines[i];
      if (l.kind == LineKind::KeyValue && l.section == n.container && m_.within(l.node, d)) {
        first = i;
        break;
      }
    }
    if (first == none) return false;
    const Entry& e = m_.entries[m_.nodes[m_.lines[first].node].entry];
    const Node& v = m_.nodes[e.value];
    std::vector<Splice> splices = remove_lines_within(d, first);
    splices.push_back({e.key_begin, e.key_end, key});
    splices.push_back({v.begin, v.end, value});
    return commit(std::move(splices));
  }

  // Takes key `key` out of table `t`; false when there was none.
  bool remove_child(std::uint32_t t, std::string_view key, bool& failed) {
    std::uint32_t item = m_.find(t, key);
    if (item == none) return false;
    std::vector<Splice> splices;
    if (std::uint32_t holder = inline_holder(t); holder != none) {
      std::vector<std::uint32_t> drop;
      for (std::uint32_t e : members_of(holder))
        if (m_.within(m_.entries[e].value, item)) drop.push_back(e);
      splices.push_back(rebuild_inline(holder, drop));
    } else {
      splices = remove_lines_within(item);
    }
    if (!commit(std::move(splices))) failed = true;
    return true;
  }

 private:
  Model& m_;
};

}  // namespace

Document::Document() : m_(std::make_unique<detail::Model>()) {
  auto r = detail::parse_into(*m_, std::string());
  (void)r;
}
Document::Document(std::unique_ptr<detail::Model> model) : m_(std::move(model)) {}
Document::Document(const Document& o) : m_(std::make_unique<detail::Model>(*o.m_)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(const Document& o) {
  if (this != &o) m_ = std::make_unique<detail::Model>(*o.m_);
  return *this;
}
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document, ParseError> Document::parse(std::string_view text) { return parse_owned(std::string(text)); }

Result<Document, ParseError> Document::parse_owned(std::string text) {
  auto model = std::make_unique<detail::Model>();
  if (auto r = detail::parse_into(*model, std::move(text)); !r) return fail(std::move(r).error());
  return Document(std::move(model));
}

const std::string& Document::text() const noexcept { return m_->text; }
std::string Document::take_text() && noexcept { return std::move(m_->text); }
bool Document::empty() const noexcept { return m_->text.size() <= m_->body; }
json::Value Document::value() const { return detail::model_value(*m_); }

std::optional<json::Value> Document::value_at(std::span<const std::string> path) const {
  std::uint32_t id = 0;
  for (const std::string& key : path) {
    if (m_->nodes[id].kind != NodeKind::Table) return std::nullopt;
    id = m_->find(id, key);
    if (id == none) return std::nullopt;
  }
  return detail::node_value(*m_, id);
}

bool Document::holds_nothing() const noexcept { return m_->nodes[0].first_child == none; }

Result<void, PathError> Document::set(std::span<const std::string> path, const json::Value& value) {
  if (path.empty()) return Ok{};
  Editor ed(*m_);
  const PathError unwritable{PathError::Kind::TooDeep, path.size() - 1};
  // At most one pass removes a table in the way; the next writes the key.
  for (int pass = 0; pass < 3; ++pass) {
    Editor::Walk w = ed.walk(path);
    if (w.blocked) return fail(PathError{PathError::Kind::NotATable, w.next});
    const std::string& last = path.back();
    if (value.is_null()) {
      if (w.next + 1 < path.size()) return Ok{};
      bool failed = false;
      ed.remove_child(w.table, last, failed);
      if (failed) return fail(unwritable);
      return Ok{};
    }
    const std::size_t new_tables = path.size() - 1 - w.next;
    if (m_->nodes[w.table].depth + new_tables + value_depth(value, max_depth + 1) > max_depth)
      return fail(unwritable);
    if (new_tables > 0) {
      if (!ed.create(w.table, path.subspan(w.next), value)) return fail(unwritable);
      return Ok{};
    }
    std::uint32_t item = m_->find(w.table, last);
    if (item == none) {
      if (!ed.insert_key(w.table, last, value_text(value, m_->newline))) return fail(unwritable);
      return Ok{};
    }
    const Node& n = m_->nodes[item];
    bool is_value = n.kind != NodeKind::Table && n.kind != NodeKind::ArrayOfTables;
    if (is_value || n.form == TableForm::Inline) {
      std::string text = value_text(value, m_->newline);
      bool scalar = n.kind != NodeKind::Array && n.kind != NodeKind::Table;
      if (scalar && !value.is_array() && !value.is_object()) {
        ed.replace_scalar(item, text,
                          value.is_string() ? NodeKind::String
                          : value.is_bool() ? NodeKind::Boolean
                          : value.is_i64()  ? NodeKind::Integer
                                            : NodeKind::Float);
        return Ok{};
      }
      if (!ed.commit({{n.begin, n.end, std::move(text)}})) return fail(unwritable);
      return Ok{};
    }
    if (n.form == TableForm::Dotted) {
      if (!ed.replace_dotted(item, value_text(value, m_->newline))) return fail(unwritable);
      return Ok{};
    }
    // A table with headers of its own (or an array of tables): it goes, and the key is written
    // as a new one on the next pass.
    bool failed = false;
    ed.remove_child(w.table, last, failed);
    if (failed) return fail(unwritable);
  }
  return fail(unwritable);
}

namespace {

bool is_scalar(const json::Value& v) { return !v.is_null() && !v.is_array() && !v.is_object(); }

}  // namespace

Result<void, PathError> Document::set_all(std::span<const PathValue> sets, std::size_t& done) {
  Editor ed(*m_);
  // New top-level keys waiting to go in after the last key line of the root, in order; each
  // would go there on its own, and what lies between them in `sets` leaves that place as it is.
  std::vector<std::string> lines;
  std::vector<std::string_view> keys;
  std::size_t first = 0;  // the set of the first waiting key
  auto waiting = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  auto flush = [&]() -> Result<void, PathError> {
    if (lines.empty()) return Ok{};
    const bool ok = ed.commit({ed.lines_after(ed.last_key_line(0), lines)});
    lines.clear();
    keys.clear();
    if (ok) return Ok{};
    done = first;
    return fail(PathError{PathError::Kind::TooDeep, 0});
  };
  for (done = 0; done < sets.size(); ++done) {
    const PathValue& s = sets[done];
    const json::Value& value = *s.value;
    // Only a document with a table header keeps the new keys away from its end (which an edit
    // trims), so that the keys together give the bytes they give one by one.
    const bool top = s.path.size() == 1 && m_->sections.size() >= 2 && !waiting(s.path[0]);
    const std::uint32_t item = top ? m_->find(0, s.path[0]) : none;
    if (top && item == none && is_scalar(value)) {
      if (lines.empty()) first = done;
      lines.push_back(key_text(s.path[0]) + " = " + value_text(value, m_->newline));
      keys.push_back(s.path[0]);
      continue;
    }
    // A top-level value replaced in place, or a missing one removed, leaves the waiting keys' place.
    const bool beside = top && (item == none ? value.is_null()
                                             : is_scalar(value) && m_->nodes[item].kind != NodeKind::Table &&
                                                   m_->nodes[item].kind != NodeKind::ArrayOfTables &&
                                                   m_->nodes[item].kind != NodeKind::Array);
    if (!beside)
      if (auto flushed = flush(); !flushed) return flushed;
    if (auto r = set(s.path, value); !r) return r;
  }
  return flush();
}

void Document::remove(std::span<const std::string> path) {
  if (path.empty()) return;
  Editor ed(*m_);
  Editor::Walk w = ed.walk(path);
  if (w.blocked || w.next + 1 < path.size()) return;
  bool failed = false;
  if (!ed.remove_child(w.table, path.back(), failed) || failed) return;
  // Tables on the path that this left empty go too, nearest first; one that vanished with the
  // removal (it had no lines of its own) is passed over.
  for (std::size_t len = path.size() - 1; len >= 1; --len) {
    auto prefix = path.first(len);
    Editor::Walk up = ed.walk(prefix);
    if (up.blocked) return;
    if (up.next + 1 < len) continue;
    std::uint32_t t = m_->find(up.table, prefix.back());
    if (t == none) continue;
    const Node& n = m_->nodes[t];
    if (n.kind != NodeKind::Table || n.children != 0) return;
    ed.remove_child(up.table, prefix.back(), failed);
    if (failed) return;
  }
}

}  // namespace vurn_core::toml
