// The diagnostics file: the folder pruned to its last four entries by name before the new file,
// a folder taking a place of its own, the file owner-only, and its full path as the reply.

#include <sys/stat.h>

#include "app/src/ui/commands/diagnostics.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/files.hpp"
#include "tests/ui/commands_harness.hpp"

namespace vurn_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Diagnostics, KeepsTheLastFour) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;  // besides the new file
  } cases[] = {
      {{}, {}},
      {{"tessaryn-diagnostics-1.txt", "tessaryn-diagnostics-2.txt", "tessaryn-diagnostics-3.txt",
        "tessaryn-diagnostics-4.txt"},
       {"tessaryn-diagnostics-1.txt", "tessaryn-diagnostics-2.txt", "tessaryn-diagnostics-3.txt",
        "tessaryn-diagnostics-4.txt"}},
      {{"a", "b", "c", "d", "e", "f"}, {"c", "d", "e", "f"}},
      // Names compare as text: 10 sorts before 9.
      {{"t-10", "t-6", "t-7", "t-8", "t-9"}, {"t-6", "t-7", "t-8", "t-9"}},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& n : c.before) put(root / "logs" / "diagnostics" / n, "old");
    auto path = ui::commands::write_diagnostics_file(root.path(), "{}", 20);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, root / "logs" / "diagnostics" / "tessaryn-diagnostics-20.txt");
    auto expected = c.after;
    expected.push_back("tessaryn-diagnostics-20.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(root / "logs" / "diagnostics"), expected);
  }
  // A folder is an entry that stays, and keeps an older file from going.
  TempDir root;
  const fs::path folder = root / "logs" / "diagnostics";
  for (const char* n : {"a", "c", "d", "e"}) put(folder / n, "old");
  fs::create_directories(folder / "b" / "inner");
  ASSERT_TRUE(ui::commands::write_diagnostics_file(root.path(), "{}", 30));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"b", "c", "d", "e", "tessaryn-diagnostics-30.txt"}));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "tessaryn-diagnostics-30.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Diagnostics, TheCommandRepliesThePathAndShowsIt) {
  FakePrograms programs;
  CommandHarness h(&programs);
  auto r = h.call("save_diagnostics");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_string());
  const fs::path file(std::string(r->as_string()));
  EXPECT_EQ(file.parent_path(), h.root() / "logs" / "diagnostics");
  EXPECT_TRUE(file.filename().string().starts_with("tessaryn-diagnostics-"));
  const std::string text = slurp(file);
  EXPECT_NE(text.find("== status =="), std::string::npos);
  EXPECT_NE(text.find("\n  \"phase\": "), std::string::npos) << "the status pretty-printed";
  EXPECT_EQ(programs.calls().size(), 1u);
  // A folder that can't be made: the system's text.
  CommandHarness blocked(&programs);
  put(blocked.root() / "logs", "a file in the way");
  EXPECT_EQ(CommandHarness::error_of(blocked.call("save_diagnostics")), "Not a directory");
}

}  // namespace
}  // namespace vurn_test
