/*
 * Runs the built executable with --version through a pipe and expects a zero exit status and one
 * output line carrying the library's own version string.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/foundation/version.hpp"
#include "tests/support/built.hpp"

TEST(Version, ExecutablePrintsItsVersion) {
  std::string cmd = std::string(vurn_test::built::tessaryn()) + " --version";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "tessaryn " + std::string(vurn_core::agent_version()) + "\n");
}
