// The shared record walk: how the array form reports a wrong length and when a repeated member
// is refused, for the stored documents' rules (by count) and the status records' (by field).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vurn_core/json/json.hpp"
#include "vurn_core/state/json_read.hpp"

namespace {

namespace jr = vurn_core::state::json_read;
namespace json = vurn_core::json;

struct Abc {
  std::uint32_t a = 0, b = 0, c = 0;
};

constexpr std::array<std::string_view, 3> kNames{"a", "b", "c"};

// Reads a record whose fields `a` and `c` are required; `b` may be left out.
jr::ReadResult<Abc> read_abc(const json::Value& v, jr::Mode mode, jr::Lengths lengths) {
  Abc out;
  jr::Record r(v, "struct Abc", kNames, mode, {}, lengths);
  auto w = r.walk([&](std::size_t i, const json::Value& f) {
    std::uint32_t* slot[] = {&out.a, &out.b, &out.c};
    return jr::into_field(*slot[i], f, mode, jr::read_u32);
  });
  if (!w) return vurn_core::fail(std::move(w).error());
  if (auto q = r.require({0, 2}); !q) return vurn_core::fail(std::move(q).error());
  return out;
}

struct Case {
  const char* text;
  jr::Mode mode;
  jr::Lengths lengths;
  const char* message;  // empty: reads cleanly
  std::size_t offset;
};

TEST(RecordWalk, ArrayLengthsAndRepeatsFollowTheChosenRules) {
  using jr::Lengths;
  using jr::Mode;
  constexpr auto npos = json::Error::npos;
  const Case cases[] = {
      // Short: counted by elements given, or named by the first missing required field.
      {"[1]", Mode::Text, Lengths::Count, "invalid length 1, expected struct Abc with 3 elements", 3},
      {"[1]", Mode::Text, Lengths::Field, "invalid length 2, expected struct Abc with 3 elements", 3},
      {"[1]", Mode::Value, Lengths::Field, "invalid length 2, expected struct Abc with 3 elements", npos},
      // Long: at the end of the array, or at the first extra element.
      {"[1,2,3,44]", Mode::Text, Lengths::Count, "trailing characters", 10},
      {"[1,2,3,44]", Mode::Text, Lengths::Field, "trailing characters", 9},
      {"[1,2,3,44]", Mode::Value, Lengths::Count, "invalid length 4, expected fewer elements in array", npos},
      {"[1,2,3,44]", Mode::Value, Lengths::Field, "trailing characters", npos},
      // A repeated member: refused in text by both, and outside text only by the field rules.
      {R"({"a":1,"a":2,"c":3})", Mode::Text, Lengths::Count, "duplicate field `a`", 10},
      {R"({"a":1,"a":2,"c":3})", Mode::Value, Lengths::Count, "", 0},
      {R"({"a":1,"a":2,"c":3})", Mode::Value, Lengths::Field, "duplicate field `a`", npos},
      // Missing in the object form is named the same either way.
      {R"({"a":1})", Mode::Text, Lengths::Field, "missing field `c`", 7},
      {"[1,2,3]", Mode::Text, Lengths::Field, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto r = read_abc(*v, c.mode, c.lengths);
    if (std::string_view(c.message).empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->c, 3u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().offset, c.offset);
  }
}

// The scalar readers share the JSON module's decoders; outside text their faults carry no place.
TEST(RecordWalk, ScalarFaultsArePlacedOnlyInText) {
  auto v = json::parse(R"([-1, "x", 70000])");
  ASSERT_TRUE(v);
  const auto& e = v->elements();
  struct Row {
    jr::ReadResult<void> (*read)(const json::Value&, jr::Mode);
    std::size_t index;
    const char* message;
    std::size_t offset;
  };
  auto u32 = [](const json::Value& x, jr::Mode m) -> jr::ReadResult<void> {
    auto r = jr::read_u32(x, m);
    if (!r) return vurn_core::fail(std::move(r).error());
    return {};
  };
  auto u16 = [](const json::Value& x, jr::Mode m) -> jr::ReadResult<void> {
    auto r = jr::read_u16(x, m);
    if (!r) return vurn_core::fail(std::move(r).error());
    return {};
  };
  auto boolean = [](const json::Value& x, jr::Mode m) -> jr::ReadResult<void> {
    auto r = jr::read_bool(x, m);
    if (!r) return vurn_core::fail(std::move(r).error());
    return {};
  };
  const Row rows[] = {
      {u32, 0, "invalid value: integer `-1`, expected u32", 3},
      {boolean, 1, "invalid type: string \"x\", expected a boolean", 8},
      {u16, 2, "invalid value: integer `70000`, expected u16", 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto text = row.read(e[row.index], jr::Mode::Text);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, row.message);
    EXPECT_EQ(text.error().offset, row.offset);
    auto value = row.read(e[row.index], jr::Mode::Value);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, row.message);
    EXPECT_EQ(value.error().offset, json::Error::npos);
  }
}

}  // namespace
