// The machine id: a digest of the first readable source, or of one made once and stored.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scoped_env.hpp"
#include "core/facts/machine_id.hpp"
#include "core/foundation/hash.hpp"

namespace fs = std::filesystem;
namespace facts = vurn_core::facts;
using vurn_test::TempDir;

TEST(MachineId, DigestOfTheFirstReadableSource) {
  TempDir dir;
  std::string id = facts::read_machine_id(dir.path());
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(facts::read_machine_id(dir.path()), id);  // stable
  std::ifstream etc("/etc/machine-id");
  std::string raw;
  if (etc >> raw && !raw.empty()) {
    EXPECT_EQ(id, vurn_core::sha256_hex(raw));
  } else {
    // Generated and stored in the state folder: 32 hex digits, no line break.
    std::ifstream stored(dir / "state/machine-id");
    std::string s((std::istreambuf_iterator<char>(stored)), {});
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(id, vurn_core::sha256_hex(s));
  }
  EXPECT_NE(id, raw);  // the raw id is never returned
}

TEST(MachineId, SourcesInOrder) {
  TempDir dir;
  fs::path etc = dir / "etc-machine-id", dbus = dir / "dbus-machine-id", root = dir / "root";
  std::ofstream(etc) << "\n";          // only a line break: falls through
  std::ofstream(dbus) << "  dbus-id\n";
  EXPECT_EQ(facts::read_machine_id(root, {etc, dbus}), vurn_core::sha256_hex("dbus-id"));
  EXPECT_FALSE(fs::exists(root / "state/machine-id"));
  fs::create_directories(root / "state");
  std::ofstream(root / "state/machine-id") << "stored-id";
  EXPECT_EQ(facts::read_machine_id(root, {etc, dir / "missing"}), vurn_core::sha256_hex("stored-id"));
  // Nothing readable: a generated id is stored (32 hex digits) and used from then on.
  fs::path fresh = dir / "fresh";
  std::string first = facts::read_machine_id(fresh, {etc});
  std::ifstream in(fresh / "state/machine-id");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first, vurn_core::sha256_hex(stored));
  EXPECT_EQ(facts::read_machine_id(fresh, {etc}), first);
}
