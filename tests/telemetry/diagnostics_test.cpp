#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scoped_env.hpp"
#include "core/telemetry/diagnostics.hpp"
#include "core/foundation/version.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_core::telemetry::diagnostics;

TEST(ValidUtf8, IllFormedSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},              // cut-short three-byte sequence: one replacement
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(valid_utf8(in), want) << in;
}

class ReportTest : public ::testing::Test {
 protected:
  vurn_test::TempDir tmp_;
  const fs::path& root_ = tmp_.path();
};

TEST_F(ReportTest, StatusAndLogTailsAllMasked) {
  const std::string head = "Tessaryn Vurn diagnostics\nversion " + std::string(vurn_core::agent_version()) +
                           " on linux x86_64\n\n== status ==\n";
  EXPECT_EQ(build_diagnostics_report(root_, "state ok token=abc"), head + "state ok token=***\n\n== logs ==\n");

  fs::create_directories(root_ / "logs/diagnostics");
  std::ofstream(root_ / "logs/agent.log") << "started\r\nlogin url=https://u:p@h/x\n";
  std::ofstream(root_ / "logs/agent.log.1") << "old\n";
  std::ofstream(root_ / "logs/notes.txt") << "not a log\n";
  std::ofstream(root_ / "logs/diagnostics/x.log") << "inner\n";
  {
    std::ofstream engine(root_ / "logs/engine.log");
    for (int i = 0; i < 305; ++i) engine << "line " << i << "\n";
    engine << "no final line feed password=pw";
  }
  const std::string report = build_diagnostics_report(root_, "{}");
  std::string want = head + "{}\n\n== logs ==\n\n--- agent.log (last 300 lines) ---\nstarted\nlogin url=https://***@h/x\n" +
                     "\n--- engine.log (last 300 lines) ---\n";
  for (int i = 6; i < 305; ++i) want += "line " + std::to_string(i) + "\n";
  want += "no final line feed password=***\n";
  EXPECT_EQ(report, want);
}

}  // namespace
