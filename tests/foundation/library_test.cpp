// Libraries opened when first needed: a library this computer lacks, or one too old to have every
// function, is an error that names the package to install (and keeps the loader's own words after
// it); a present one gives each function's address, the same one the loader gives.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/foundation/library.hpp"

namespace {

using vurn_core::OnDemandLibrary;

TEST(OnDemandLibrary, FailuresNameWhatCantBeDoneAndThePackage) {
  struct Case {
    const char* soname;
    std::vector<const char*> names;
    std::string shows;
  };
  const std::vector<Case> table = {
      {"libvurn-absent.so.7", {"strlen"},
       "Sending HTTPS requests needs libvurn-absent.so.7, which couldn't be loaded; install the package vurn-pkg: "},
      {"libc.so.6", {"strlen", "vurn_no_such_function"},
       "Sending HTTPS requests needs libc.so.6, which is too old for this program; install the package vurn-pkg: "
       "vurn_no_such_function is missing from it"},
  };
  for (const auto& c : table) {
    OnDemandLibrary lib(c.soname, "vurn-pkg", "Sending HTTPS requests", c.names);
    const auto& opened = lib.open();
    ASSERT_FALSE(opened) << c.soname;
    EXPECT_EQ(opened.error().text().rfind(c.shows, 0), 0u) << opened.error().text();
    // Asked again, the same outcome without trying anew.
    EXPECT_EQ(&lib.open(), &opened);
  }
}

TEST(OnDemandLibrary, APresentLibraryGivesTheLoadersAddresses) {
  static constexpr const char* kNames[] = {"strlen", "memcpy"};
  OnDemandLibrary lib("libc.so.6", "libc6", "Testing", kNames);
  ASSERT_TRUE(lib.open());
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(lib.address(0), ::dlsym(libc, "strlen"));
  EXPECT_EQ(lib.address(1), ::dlsym(libc, "memcpy"));
  using Strlen = std::size_t (*)(const char*);
  EXPECT_EQ(reinterpret_cast<Strlen>(lib.address(0))("four"), 4u);
}

// A forwarder reached before anyone opened the library opens it itself.
TEST(OnDemandLibrary, AnAddressAskedFirstOpensTheLibrary) {
  static constexpr const char* kNames[] = {"strlen"};
  OnDemandLibrary lib("libc.so.6", "libc6", "Testing", kNames);
  EXPECT_NE(lib.address(0), nullptr);
  EXPECT_TRUE(lib.open());
}

}  // namespace
