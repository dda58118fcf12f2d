// The TOML configuration document: the input up to its last NUL byte is a document, the bytes
// after it a list of edits. Checks:
// - the layout model renders every text it accepts byte for byte, and a configuration document
//   renders as its trimmed text with the final line break it had;
// - a top-level string read from the part before the first table header is the document's (a
//   text that does not read as a whole may still give one);
// - the edits (sets, removals, null sets, at key paths made of the document's own keys and a few
//   others) give text that reads again, renders the same when read again, and whose content is the
//   original content with the edits applied to it as plain JSON (member order aside: new keys go
//   where the layout rules put them, and an emptied table that has no text of its own is gone); a
//   refused edit is refused for the same key.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/doc.hpp"
#include "core/foundation/host.hpp"
#include "core/json/json.hpp"
#include "core/toml/document.hpp"
#include "fuzz/fuzz.hpp"

namespace json = vurn_core::json;
namespace cdoc = vurn_core::connect;
namespace toml = vurn_core::toml;

namespace {

struct Bytes {
  std::string_view s;
  std::size_t at = 0;
  bool more() const { return at < s.size(); }
  unsigned next() { return at < s.size() ? static_cast<unsigned char>(s[at++]) : 0u; }
};

const char* const kKeys[] = {"a", "b", "t", "x", "model", "a b", "", "k.e", "caf\xC3\xA9", "env"};
const char* const kStrings[] = {"plain", "C:\\dir", "it's \\", "line\nbreak", "q\"\"\"\"", "\x01\x7F ctl\t",
                                "[x]\n# c\nk = v", "", "\r\n", "end\""};
const double kFloats[] = {0.5, -0.0, 1e20, 1e-7, 3.0, -1.5e300, 123.456, 5e-324};

void collect_keys(const json::Value& v, std::vector<std::string>& out) {
  if (out.size() >= 64) return;
  if (v.is_object()) {
    for (const auto& m : v.members()) {
      out.emplace_back(m.key());
      collect_keys(m.value, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.elements()) collect_keys(e, out);
  }
}

json::Value value_of(Bytes& b, int depth) {
  unsigned kind = b.next() % 8;
  if (depth >= 3 && (kind == 4 || kind == 5)) kind = 0;
  switch (kind) {
    case 0: return json::Value(static_cast<std::int64_t>(static_cast<std::int16_t>(b.next() << 8 | b.next())));
    case 1: return json::Value(kFloats[b.next() % std::size(kFloats)]);
    case 2: return json::Value(kStrings[b.next() % std::size(kStrings)]);
    case 3: return json::Value(b.next() % 2 == 0);
    case 4: {
      json::Value a = json::Value::array();
      for (unsigned n = b.next() % 3; n > 0; --n) a.push_back(value_of(b, depth + 1));
      return a;
    }
    case 5: {
      json::Value o = json::Value::object();
      for (unsigned n = b.next() % 3; n > 0; --n) o.push_member(kKeys[b.next() % std::size(kKeys)], value_of(b, depth + 1));
      return o;
    }
    case 6: return json::Value(nullptr);
    default: return json::Value(18446744073709551615ull - b.next());
  }
}

// A value as the TOML document stores it: nulls inside left out, integers beyond i64 as floats,
// a member named twice once.
json::Value stored(const json::Value& v) {
  if (v.is_integer() && !v.is_i64()) return json::Value(v.as_double());
  if (v.is_array()) {
    json::Value a = json::Value::array();
    for (const auto& e : v.elements())
      if (!e.is_null()) a.push_back(stored(e));
    return a;
  }
  if (v.is_object()) {
    json::Value o = json::Value::object();
    const json::Value once = json::plain(v);
    for (const auto& m : once.members())
      if (!m.value.is_null()) o.set(m.key(), stored(m.value));
    return o;
  }
  return v;
}

// The content with members in name order and without empty tables, as compact text (NaN and
// infinities are null there). A table that headers below it made has no text of its own, so when
// a removal empties it, it is gone, where plain JSON keeps an empty object.
json::Value sorted(const json::Value& v) {
  if (v.is_array()) {
    json::Value a = json::Value::array();
    for (const auto& e : v.elements()) a.push_back(sorted(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<const json::Member*> ms;
  for (const auto& m : v.members()) ms.push_back(&m);
  std::sort(ms.begin(), ms.end(), [](const json::Member* x, const json::Member* y) { return x->key() < y->key(); });
  json::Value o = json::Value::object();
  for (const auto* m : ms) {
    json::Value inner = sorted(m->value);
    if (!(inner.is_object() && inner.empty())) o.push_member(m->key(), std::move(inner));
  }
  return o;
}
std::string canonical(const json::Value& v) { return json::write_compact(sorted(v)); }

unsigned depth_of(const json::Value& v) {
  unsigned d = 0;
  if (v.is_array())
    for (const auto& e : v.elements()) d = std::max(d, depth_of(e));
  else if (v.is_object())
    for (const auto& m : v.members()) d = std::max(d, depth_of(m.value));
  return v.is_array() || v.is_object() ? d + 1 : 0;
}

// The set of the TOML document on plain JSON: the index of the key that is no table, or -1.
long model_set(json::Value& root, const std::vector<std::string>& path, const json::Value& value) {
  json::Value* cur = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    json::Value* next = cur->find(path[i]);
    if (!next) {
      if (value.is_null()) return -1;
      next = &cur->push_member(path[i], json::Value::object());
    } else if (!next->is_object()) {
      return static_cast<long>(i);
    }
    cur = next;
  }
  if (value.is_null()) cur->erase(path.back());
  else cur->set(path.back(), stored(value));
  return -1;
}

void model_remove(json::Value& root, const std::vector<std::string>& path) {
  std::vector<json::Value*> chain{&root};
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    json::Value* next = chain.back()->find(path[i]);
    if (!next || !next->is_object()) return;
    chain.push_back(next);
  }
  if (chain.back()->erase(path.back()) == 0) return;
  for (std::size_t i = chain.size() - 1; i >= 1 && chain[i]->empty(); --i) chain[i - 1]->erase(path[i - 1]);
}

std::string trimmed(std::string_view text) {
  std::string t = vurn_core::trim_unicode_space(text);
  if (!std::string_view(t).starts_with("\xEF\xBB\xBF")) return t;
  // A byte order mark stays in front, also alone.
  return "\xEF\xBB\xBF" + vurn_core::trim_unicode_space(std::string_view(t).substr(3));
}

// What an untouched document renders as: its trimmed text, ending in the line break its last line
// ended in (a text whose last line has none gets none); an empty one, its byte order mark if any.
std::string untouched(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty() || t == "\xEF\xBB\xBF") return t;
  for (std::size_t e = text.size(); e > 0; --e) {
    const char c = text[e - 1];
    if (c == '\n') return t + (e >= 2 && text[e - 2] == '\r' ? "\r\n" : "\n");
    if (c != ' ' && (c < '\t' || c > '\r')) break;
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vurn_fuzz::text(data, size);
  std::size_t nul = input.rfind('\0');
  std::string_view text = nul == std::string_view::npos ? input : input.substr(0, nul);
  Bytes edits{nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1)};

  if (auto raw = toml::Document::parse(text); raw && raw->text() != text)
    vurn_fuzz::fault("the layout model does not render its text", text, raw->text());

  auto doc = cdoc::parse_config_doc(text, "config.toml");
  // The top-level strings read from the part before the first header are the whole document's.
  for (const char* key : {"model", "model_provider", "a"}) {
    std::optional<std::string> whole;
    if (doc)
      if (auto v = doc->value_at({key}); v && v->is_string()) whole = std::string(v->as_string());
    if (const auto top = cdoc::top_level_string(text, "config.toml", key); doc && top != whole)
      vurn_fuzz::fault("a top-level string read from the top differs from the document's", text, key);
  }
  if (!doc) return 0;
  std::string start = cdoc::render_config_doc(*doc);
  if (start != untouched(text))
    vurn_fuzz::fault("an untouched document does not render as its trimmed text and final line break", text, start);
  auto first = cdoc::config_doc_value(start, "config.toml");
  if (!first) vurn_fuzz::fault("the rendered text does not read again", start);
  json::Value expected = *first;

  std::vector<std::string> keys;
  collect_keys(expected, keys);
  for (int n = 0; n < 8 && edits.more(); ++n) {
    unsigned op = edits.next() % 3;
    std::vector<std::string> path;
    for (unsigned k = 1 + edits.next() % 3; k > 0; --k) {
      unsigned pick = edits.next();
      if (pick < 0xC0 && !keys.empty()) path.push_back(keys[pick % keys.size()]);
      else path.emplace_back(kKeys[pick % std::size(kKeys)]);
    }
    if (op == 1) {
      doc->remove(path);
      model_remove(expected, path);
    } else {
      json::Value value = op == 2 ? json::Value(nullptr) : value_of(edits, 0);
      json::Value after = expected;
      long blocked = model_set(after, path, value);
      auto r = doc->set(path, value);
      if (blocked >= 0) {
        std::string want = "config key " + path[static_cast<std::size_t>(blocked)] + " isn't a table";
        if (r || r.error().text() != want) vurn_fuzz::fault("a set through a value is not refused for its key", want);
      } else if (!r) {
        if (depth_of(after) <= toml::max_depth)
          vurn_fuzz::fault("a set is refused", r.error().text(), cdoc::render_config_doc(*doc));
      } else {
        expected = std::move(after);
      }
    }
    std::string now = cdoc::render_config_doc(*doc);
    auto value = cdoc::config_doc_value(now, "config.toml");
    if (!value) vurn_fuzz::fault("an edited document does not read again", now);
    if (canonical(*value) != canonical(expected))
      vurn_fuzz::fault("an edited document holds other values", now, canonical(expected));
    auto again = cdoc::parse_config_doc(now, "config.toml");
    if (!again || cdoc::render_config_doc(*again) != now) vurn_fuzz::fault("an edited document renders otherwise when read again", now);
  }
  return 0;
}
