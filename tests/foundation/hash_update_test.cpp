/*
 * Checks the hex and SHA-256 helpers against fixed digests, then the version parsing and ordering
 * used for updates. The hash test takes each input both in one call and piece by piece through one
 * hasher, which it then uses again. The version tables hold malformed texts next to good ones,
 * since parsing has no failure result here: what can't be read becomes 0. A last test checks that
 * no text counts as newer than itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/foundation/hash.hpp"
#include "core/foundation/update.hpp"

using vurn_core::hex_encode;
using vurn_core::sha256_hex;

TEST(Hash, HexEncode) {
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  // The length is given because the bytes begin with a NUL, where a view made from the bare
  // literal would end. The byte 0x0f must keep its leading zero.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
}

TEST(Hash, Sha256KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest);
    // The same digest when fed in uneven pieces.
    vurn_core::Sha256 h;
    for (std::size_t i = 0; i < c.input.size();) {
      // Piece sizes start at 1, 2, 4 and 8 and never pass 4093, so updates end at many different
      // places within the hash's 64-byte blocks. "abc" goes in as "a" and "bc"; the empty input
      // skips the loop and is finished without an update.
      std::size_t n = std::min<std::size_t>(c.input.size() - i, 1 + (i % 4093));
      h.update(std::string_view(c.input).substr(i, n));
      i += n;
    }
    EXPECT_EQ(h.finish_hex(), c.digest);
    // The hasher starts over after finishing.
    h.update(std::string_view("abc"));
    EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

// The result is true only when the first version is strictly newer, so false means either older or
// equal, and several pairs are listed both ways round to tell these apart.
TEST(CompareVersions, Table) {
  struct Case {
    const char* first;
    const char* second;
    bool newer;
  };
  // Only a lower-case "v" is stripped: "V2.6.0" has an unreadable major, reads as 0.6.0 and is
  // below 2.5.3. A pre-release ranks below its release, even an empty one ("2.5.3-"), and a
  // textual identifier ranks above a numeric one, so "alpha" is above "1".
  const Case cases[] = {
      {"2.5.4", "2.5.3", true},
      {"2.5.3", "2.5.4", false},
      {"2.5.3", "2.5.3", false},
      {"3.0.0", "2.99.99", true},
      {"2.10.0", "2.9.0", true},  // numeric, not text, order
      {"v2.6.0", "2.5.3", true},
      {"vv2.5.3", "2.5.3", false},
      {"  2.5.4\n", "2.5.3", true},
      {"2.5.3+build.7", "2.5.3", false},
      {"2.5.3+zzz", "2.5.3+aaa", false},
      {"2.5.3", "2.5.3-rc.1", true},
      {"2.5.3-rc.1", "2.5.3", false},
      {"2.5.4-rc.1", "2.5.3", true},
      {"2.5.3-rc.2", "2.5.3-rc.1", true},
      {"2.5.3-rc.10", "2.5.3-rc.9", true},
      {"2.5.3-rc.1", "2.5.3-rc.1", false},
      {"2.5.3-beta", "2.5.3-alpha", true},
      {"2.5.3-alpha.1", "2.5.3-alpha", true},
      {"2.5.3-alpha", "2.5.3-1", true},
      {"2.6", "2.5.9", true},
      {"2.5", "2.5.0", false},
      {"", "0.0.1", false},
      {"garbage", "0.0.0", false},
      // A major past 64 bits reads as 0, not as the largest number.
      {"99999999999999999999999.0.0", "1.0.0", false},
      {"99999999999999999999.1.0", "0.1.0", false},
      {"0.1.1", "99999999999999999999.1.0", true},
      {"2.5.10", "2.5.9", true},
      {"2.5.3.1", "2.5.3", false},
      {"2.5.3-rc.1.1", "2.5.3-rc.1", true},
      {"2.5.3-rc", "2.5.3-rc.1", false},
      // Numeric identifiers compare by length first: "01" is above "1".
      {"2.5.3-01", "2.5.3-1", true},
      {"2.5.3-1", "2.5.3-01", false},
      // "rc." is two identifiers, "rc" and an empty one, so it is above "rc" alone.
      {"2.5.3-rc.", "2.5.3-rc", true},
      {"2.5.3-rc", "2.5.3-rc.", false},
      {"2.5.3-", "2.5.3", false},
      {"2.5.3", "2.5.3-", true},
      {"V2.6.0", "2.5.3", false},
      // Unicode white space around the text is trimmed (a no-break space, an ideographic space).
      {"\u00a02.6.0\u3000", "2.5.3", true},
      {"2.5.3-rc.1+b.2", "2.5.3-rc.1+b.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vurn_core::update::compare_versions(c.first, c.second), c.newer)
        << c.first << " vs " << c.second;
  }
}

TEST(ParseVersion, PiecesAndFallbacks) {
  using vurn_core::update::parse_version;
  using V = vurn_core::update::ParsedVersion;
  struct Case {
    const char* text;
    V parsed;
  };
  // A missing pre-release (nullopt) and an empty one ("2.5.3-") are kept apart. In "2.5.3+build-7"
  // the hyphen belongs to the build text and starts no pre-release. 18446744073709551615 is the
  // largest major that fits; one more reads as 0, while the minor after it is still read as 1.
  const Case cases[] = {
      {"2.6.0", {2, 6, 0, std::nullopt}},
      {" vv2.6.0 ", {2, 6, 0, std::nullopt}},
      {"V2.6.0", {0, 6, 0, std::nullopt}},
      {"", {0, 0, 0, std::nullopt}},
      {"x", {0, 0, 0, std::nullopt}},
      {"2.5.3rc1", {2, 5, 3, std::nullopt}},
      {"2.5.3.1", {2, 5, 3, std::nullopt}},
      {"2.5.3-rc.1+build.7", {2, 5, 3, std::string("rc.1")}},
      {"2.5.3+build-7", {2, 5, 3, std::nullopt}},
      {"2.5.3-", {2, 5, 3, std::string()}},
      {"18446744073709551615.1", {18446744073709551615u, 1, 0, std::nullopt}},
      {"18446744073709551616.1", {0, 1, 0, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
}

TEST(CompareVersions, NoTextIsNewerThanItself) {
  // The list takes in texts with empty identifiers ("a..b"), with build text and with no number at
  // all, where a comparison could most easily favour one side.
  for (const char* v : {"2.5.3", "2.5.3-rc.1", "2.5.3+b", "2.5.3-rc.1+b", "", "x", "2.5.3-", "1.0.0-a..b"}) {
    EXPECT_FALSE(vurn_core::update::compare_versions(v, v)) << v;
  }
}
