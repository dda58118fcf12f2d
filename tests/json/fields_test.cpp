/*
 * Checks that one generic lambda listing a record's members can drive JSON writing, reading and
 * equality, and that a list can be checked against the record it describes. The to_json and
 * read_json functions pass the lists to the library, which supplies the object f that receives
 * each member in turn. The tests compare exact text, exact error messages and round-tripped
 * records. Reads that need the computed port default also bump a shared counter, so the test that
 * checks it resets it first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fields.hpp"
#include "core/json/json.hpp"
#include "tests/support/field_cover.hpp"

namespace json = vurn_core::json;

namespace fields_test {

enum class Mood : std::uint8_t { Calm, Busy };
// Words follow the enumerator order, so Calm (0) pairs with "calm" and Busy (1) with "busy";
// reordering one side alone would swap the texts.
constexpr json::Words<Mood, 2> kMoods{{"calm", "busy"}};

struct Inner {
  std::string id;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Record {
  std::string name;
  Mood mood = Mood::Calm;
  std::optional<std::string> alias;
  std::optional<std::uint32_t> size;
  bool pinned = false;
  std::map<std::string, std::uint32_t> counts;
  std::string edition;
  std::uint16_t port = 0;
  std::optional<Inner> inner;
  json::Value extra;
  friend bool operator==(const Record&, const Record&) = default;
};

constexpr auto kInnerFields = [](auto& f, auto& i) { f.required("id", i.id); };

// Counts runs of the port fallback in kFields, so a test can tell a default that was computed from
// one that was skipped.
int port_fallbacks = 0;

// The order of entries is visible outside: it sets the member order of the written text and the
// order of names in the unknown-field message. Taking r as auto& lets the same list serve a const
// record and one being filled in.
constexpr auto kFields = [](auto& f, auto& r) {
  f.required("name", r.name);
  f.required("mood", r.mood, kMoods);
  // An empty nullable member is written as null rather than left out.
  f.nullable("alias", r.alias);
  // Omittable members vanish from the text when empty: no size, pinned false, or counts with no
  // entries.
  f.omittable("size", r.size);
  f.omittable("pinned", r.pinned);
  f.omittable("counts", r.counts);
  // The default matters only when reading a missing member. An empty edition is still written as
  // "", so it reads back as "" and not as "plain".
  f.defaulted("edition", r.edition, "plain");
  f.defaulted("port", r.port, [] {
    ++port_fallbacks;
    return std::uint16_t{8100};
  });
  f.nullable("inner", r.inner);
  f.defaulted("extra", r.extra, json::Value());
};

void to_json(json::Writer& w, const Inner& i) { json::write_fields(w, i, kInnerFields); }
// The Tag argument carries the target type, because overloads cannot differ by return type alone.
vurn_core::Result<Inner, json::Error> read_json(const json::Value& v, json::Tag<Inner>) {
  return json::read_fields<Inner>(v, "struct Inner", kInnerFields);
}
void to_json(json::Writer& w, const Record& r) { json::write_fields(w, r, kFields); }
vurn_core::Result<Record, json::Error> read_json(const json::Value& v, json::Tag<Record>) {
  // Refuse turns a member outside the list into an error instead of letting the read succeed.
  return json::read_fields<Record>(v, "struct Record", kFields, json::Unknown::Refuse);
}

}  // namespace fields_test

namespace {

using fields_test::Record;

// The writer follows the list's order and each field's absence rule; the reader reads back the
// same record.
TEST(JsonFields, OneListWritesAndReadsTheRecord) {
  struct Case {
    Record record;
    std::string text;
  };
  // The first record leaves everything but the name at its initial value, showing each absence
  // rule; the second fills every member.
  const Case cases[] = {
      {Record{.name = "a"},
       R"({"name":"a","mood":"calm","alias":null,"edition":"","port":0,"inner":null,"extra":null})"},
      {Record{.name = "b", .mood = fields_test::Mood::Busy, .alias = "x", .size = 7, .pinned = true,
              .counts = {{"k", 2}}, .edition = "full", .port = 80, .inner = fields_test::Inner{"i"},
              .extra = json::Value::array({1})},
       R"({"name":"b","mood":"busy","alias":"x","size":7,"pinned":true,"counts":{"k":2},"edition":"full","port":80,"inner":{"id":"i"},"extra":[1]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(c.record), c.text);
    auto back = json::read_text<Record>(c.text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.record);
    // Converting the record directly to a value must agree with parsing its text.
    EXPECT_EQ(json::to_value(c.record), json::plain(*json::parse(c.text)));
  }
}

TEST(JsonFields, ReadingKeepsTheReaderRules) {
  fields_test::port_fallbacks = 0;
  // Besides edition and port, this text lacks size, pinned, counts, inner and extra, and must
  // still be accepted.
  auto r = json::read_text<Record>(R"({"name":"a","mood":"busy","alias":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->edition, "plain");
  EXPECT_EQ(r->port, 8100);
  EXPECT_EQ(fields_test::port_fallbacks, 1);
  EXPECT_FALSE(r->alias);

  EXPECT_TRUE(json::read_text<Record>(R"({"name":"a","mood":"busy","port":1})"));
  EXPECT_EQ(fields_test::port_fallbacks, 1);  // the fallback runs only for a missing member

  struct Fault {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the last character read when the fault is found. In the
  // first text that is the closing brace, column 15, as only there is name known to be missing.
  // The last text shows that null is accepted for the optional size, while the plain pinned and
  // port refuse it: reading gets past size and fails at the end of the key "more", column 44.
  const Fault faults[] = {
      {R"({"mood":"calm"})", "missing field `name` at line 1 column 15"},
      {R"({"name":"a","mood":"calm","pinned":null})", "invalid type: null, expected a boolean at line 1 column 39"},
      {R"({"name":"a","mood":"odd"})", "unknown variant `odd`, expected `calm` or `busy` at line 1 column 24"},
      {R"({"name":"a","mood":"calm","port":null})", "invalid type: null, expected u16 at line 1 column 37"},
      {R"({"name":"a","mood":"calm","size":null,"more":1})",
       "unknown field `more`, expected one of `name`, `mood`, `alias`, `size`, `pinned`, `counts`, `edition`, "
       "`port`, `inner`, `extra` at line 1 column 44"},
  };
  for (const auto& f : faults) {
    auto bad = json::read_text<Record>(f.text);
    ASSERT_FALSE(bad) << f.text;
    EXPECT_EQ(bad.error().text(), f.error) << f.text;
  }
}

// The list's equality sees a change of any one listed member, whatever its kind, and agrees with
// the member-wise == where the list holds every member.
TEST(JsonFields, EqualityComparesEveryListedField) {
  // Every member differs from its initial value, so each edit below makes a real change, and inner
  // is engaged because one edit reaches through it.
  const Record base{.name = "b",
                    .mood = fields_test::Mood::Busy,
                    .alias = "x",
                    .size = 7,
                    .pinned = true,
                    .counts = {{"k", 2}},
                    .edition = "full",
                    .port = 80,
                    .inner = fields_test::Inner{"i"},
                    .extra = json::Value::array({1})};
  const std::vector<void (*)(Record&)> edits = {
      [](Record& r) { r.name += "!"; },
      [](Record& r) { r.mood = fields_test::Mood::Calm; },
      [](Record& r) { r.alias.reset(); },
      [](Record& r) { r.size = 8; },
      [](Record& r) { r.pinned = false; },
      [](Record& r) { r.counts["k"] = 3; },
      [](Record& r) { r.edition.clear(); },
      [](Record& r) { r.port = 81; },
      [](Record& r) { r.inner->id = "j"; },
      [](Record& r) { r.extra = json::Value::array({2}); },
      // Two changes, one of them a scalar: the scalar pass alone tells them apart.
      [](Record& r) {
        r.port = 1;
        r.name = "other";
      },
  };
  EXPECT_TRUE(json::fields_equal(base, Record(base), fields_test::kFields));
  EXPECT_TRUE(json::fields_equal(Record{}, Record{}, fields_test::kFields));
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // A fresh copy for each edit keeps changes from piling up and hiding a member that is not
    // compared.
    Record changed = base;
    edits[i](changed);
    EXPECT_FALSE(json::fields_equal(base, changed, fields_test::kFields)) << "edit " << i;
    EXPECT_FALSE(json::fields_equal(changed, base, fields_test::kFields)) << "edit " << i;
    EXPECT_EQ(json::fields_equal(base, changed, fields_test::kFields), base == changed) << "edit " << i;
  }
}

// The check that holds a list to its record names what is missing, doubled or foreign.
TEST(JsonFields, FieldListFaultsNameTheMember) {
  // Fault messages number members from 0 in declaration order, so b is "member 1 of 3".
  struct Pair {
    std::string a;
    int b = 0;
    bool c = false;
  };
  // Static storage lets the lambdas below name it without a capture, which they need to convert to
  // plain function pointers.
  static Pair elsewhere;
  struct Case {
    std::vector<std::string> (*check)();
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {[] {
         return vurn_test::field_list_faults<Pair>([](auto& f, auto& p) {
           f.required("a", p.a);
           f.omittable("b", p.b);
           f.defaulted("c", p.c, false);
         });
       },
       {}},
      {[] {
         return vurn_test::field_list_faults<Pair>([](auto& f, auto& p) {
           f.required("a", p.a);
           f.nullable("c", p.c);
         });
       },
       {"member 1 of 3 is not in the list"}},
      {[] {
         return vurn_test::field_list_faults<Pair>([](auto& f, auto& p) {
           f.required("a", p.a);
           f.required("b", p.b);
           // The key is new but the member is b again: repeats are found by member, not by key.
           f.required("b2", p.b);
           f.required("c", p.c);
         });
       },
       {"member 1 of 3 is listed 2 times"}},
      {[] {
         return vurn_test::field_list_faults<Pair>([](auto& f, auto& p) {
           f.required("a", p.a);
           f.required("b", p.b);
           // Same type and same position, but in another object, so it yields two faults: the
           // record's own c is unlisted, and entry 2, also counted from 0, is foreign.
           f.required("c", elsewhere.c);
         });
       },
       {"member 2 of 3 is not in the list", "entry 2 of the list is no member of the record"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].check(), cases[i].faults) << "case " << i;
  // Guards the real list: a member added to Record but not to kFields fails here.
  EXPECT_EQ(vurn_test::field_list_faults<Record>(fields_test::kFields), std::vector<std::string>{});
}

}  // namespace
