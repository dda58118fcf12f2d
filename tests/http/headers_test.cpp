// Header fields: names equal without regard to ASCII letter case and only so, whatever their length
// and wherever the bytes differ; set() leaving one field of the name, at the end; the values a
// request head cannot carry refused wherever the byte is.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/headers.hpp"
#include "core/http/transfer.hpp"

namespace vurn_test::http {
namespace {

using vurn_core::http::ClientRequest;
using vurn_core::http::Header;
using vurn_core::http::HeaderRef;
using vurn_core::http::Headers;
using vurn_core::http::HeaderView;
using vurn_core::http::iequals;
using vurn_core::http::detail::bad_request_head;

char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Every pair of bytes, at the first, a middle and the last place of names of lengths about the
// eight-byte steps of the comparison: equal exactly when the bytes are after lower-casing letters
// ('@' and '`', '[' and '{', 0xC1 and 0xE1 differ only in the bit that makes a letter small).
TEST(Headers, NamesAreEqualExactlyWhenTheyDifferOnlyInLetterCase) {
  for (std::size_t len : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 23u, 24u, 25u}) {
    const std::string base = std::string("Content-Length-Xyz-Abc-Qrs").substr(0, len);
    ASSERT_EQ(base.size(), len);
    std::string other = base;
    for (char& c : other) c = lower(static_cast<unsigned char>(c));
    for (std::size_t at : {std::size_t{0}, len / 2, len - 1}) {
      std::string a = base, b = other;
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          const bool expected = lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
          if (iequals(a, b) != expected) {
            ADD_FAILURE() << "length " << len << " at " << at << ": " << x << " vs " << y;
            return;
          }
        }
      }
    }
  }
  EXPECT_FALSE(iequals("host", "hos"));
  EXPECT_FALSE(iequals("", "a"));
  EXPECT_TRUE(iequals("", ""));
  // The same bytes in a longer text: only the views' own bytes count.
  const std::string text = "content-typeXcontent-typeY";
  EXPECT_TRUE(iequals(std::string_view(text).substr(0, 12), std::string_view(text).substr(13, 12)));
}

TEST(Headers, SetLeavesOneFieldOfTheNameAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<Header> before;
    Header set;
    std::vector<Header> after;
  } cases[] = {
      {"a new name", {{"A", "1"}, {"B", "2"}}, {"C", "3"}, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"a name there, in another case", {{"Vary", "x"}, {"B", "2"}}, {"vary", "Origin"}, {{"B", "2"}, {"vary", "Origin"}}},
      {"a name there twice", {{"X", "1"}, {"B", "2"}, {"x", "3"}}, {"X", "4"}, {{"B", "2"}, {"X", "4"}}},
      {"a longer name differing in its last byte", {{"x-tessaryn-model", "1"}}, {"x-tessaryn-modem", "2"},
       {{"x-tessaryn-model", "1"}, {"x-tessaryn-modem", "2"}}},
      {"an empty list", {}, {"A", ""}, {{"A", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    for (const auto& f : c.before) h.add(f.name, f.value);
    h.set(c.set.name, c.set.value);
    ASSERT_EQ(h.size(), c.after.size());
    for (std::size_t i = 0; i < h.size(); ++i) {
      EXPECT_EQ(h.items()[i].name, c.after[i].name);
      EXPECT_EQ(h.items()[i].value, c.after[i].value);
    }
  }
  // The first value of a name repeated, from both kinds of header list.
  Headers h{{"Accept", "a"}, {"ACCEPT", "b"}};
  EXPECT_EQ(h.get("accept").value_or("-"), "a");
  const HeaderRef refs[] = {{"Accept", "a"}, {"accept", "b"}};
  EXPECT_EQ(HeaderView(refs).get("ACCEPT").value_or("-"), "a");
  EXPECT_FALSE(HeaderView(refs).get("Accep").has_value());
  EXPECT_EQ(h.erase("aCCept"), 2u);
  EXPECT_EQ(h.erase("accept"), 0u);
  EXPECT_TRUE(h.empty());
  // set_all: a later field of a name replaces an earlier one, moved to the end.
  Headers into{{"Content-Type", "text/plain"}, {"Vary", "x"}};
  into.set_all(Headers{{"vary", "Origin"}, {"x-a", "1"}, {"X-A", "2"}});
  ASSERT_EQ(into.size(), 3u);
  EXPECT_EQ(into.items()[0].name, "Content-Type");
  EXPECT_EQ(into.items()[1].name, "vary");
  EXPECT_EQ(into.items()[2].name, "X-A");
  EXPECT_EQ(into.items()[2].value, "2");
}

// A CR, LF or NUL anywhere in a value of any length breaks the head; every other byte is sent.
TEST(Headers, ValuesWithALineBreakOrNulAnywhereAreRefused) {
  for (std::size_t len = 1; len <= 26; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        ClientRequest r;
        std::string value(len, 'v');
        value[at] = static_cast<char>(byte);
        r.headers.add("X-Thing", value);
        const bool breaks = byte == '\r' || byte == '\n' || byte == 0;
        if (bad_request_head(r).has_value() != breaks) {
          ADD_FAILURE() << "length " << len << " at " << at << ": byte " << byte;
          return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vurn_test::http
