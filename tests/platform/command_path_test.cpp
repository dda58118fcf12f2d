// `tessaryn` on the search path: the link, the shell files, the marker and their removal, in a
// temporary home.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/platform/dirs.hpp"
#include "tests/support/fake_programs.hpp"
#include "core/platform/first_run.hpp"
#include "core/platform/command_path.hpp"
#include "core/foundation/root.hpp"

namespace {

using namespace vurn_test;
namespace fs = std::filesystem;
namespace cp = vurn_core::platform::command_path;

// Spelled out here instead of taken from the code under test. It marks a line as the installer's,
// both when a second line is avoided and when lines are removed, so changing the text would orphan
// lines in existing shell files.
const std::string kComment = "# added by the tessaryn installer";

// Each test gets a fresh home. install() reads t.dirs at the moment of the call, so a test sets
// search_path, shell or bin_dir first. Left alone, they lead to ~/.local/bin and ~/.bashrc.
class CommandOnPath : public ::testing::Test {
 protected:
  TempHome t;
  fs::path local_bin() const { return t.home / ".local" / "bin"; }
  // Holds the folder that got the link, as a bare path without a line break. Its presence makes a
  // later install do nothing, and removal uses it to find the link.
  fs::path marker() const { return vurn_core::state_dir(t.root) / "command-on-path"; }
  fs::path program() const { return vurn_core::root_binary_path(t.root); }
  bool links_here(const fs::path& folder) const {
    std::error_code ec;
    // Compares the text of the link without following it. A missing entry or one that is no link
    // gives an empty path, so the answer is false rather than an exception.
    return fs::read_symlink(folder / "tessaryn", ec) == program();
  }
  std::optional<std::string> install() { return cp::install_command_on_path(t.dirs, t.root); }
};

TEST_F(CommandOnPath, AFolderOnThePathGetsTheLinkAndNoShellLine) {
  fs::create_directories(local_bin());
  // The trailing slash is deliberate: the entry must still match the folder, and the marker
  // records the path without it.
  t.dirs.search_path = "/usr/bin:" + local_bin().native() + "/";
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_TRUE(links_here(local_bin()));
  EXPECT_EQ(slurp(marker()), local_bin().native());
  EXPECT_FALSE(fs::exists(t.home / ".bashrc"));
}

TEST_F(CommandOnPath, TheSystemFolderIsLookedUpUnderTheHostRoot) {
  t.dirs.search_path = "/usr/local/bin:/usr/bin";
  EXPECT_EQ(install(), std::nullopt);
  // The link lands below the test's host root, so the machine's real /usr/local/bin is not
  // touched.
  EXPECT_TRUE(links_here(t.dirs.on_host("/usr/local/bin")));
  EXPECT_FALSE(fs::exists(local_bin()));
}

TEST_F(CommandOnPath, OffThePathTheFolderIsAddedToTheShellFile) {
  // The file has no final line break. The install has to add one first, or its export would be
  // glued to the alias.
  put(t.home / ".bashrc", "alias ll='ls -l'");
  const auto note = install();
  EXPECT_EQ(note, "added ~/.local/bin to your PATH in ~/.bashrc; new terminals can run `tessaryn`");
  EXPECT_TRUE(links_here(local_bin()));
  EXPECT_EQ(slurp(t.home / ".bashrc"),
            "alias ll='ls -l'\nexport PATH='" + local_bin().native() + "':\"$PATH\"  " + kComment + "\n");
  EXPECT_EQ(slurp(marker()), local_bin().native());
  fs::remove(local_bin() / "tessaryn");
  EXPECT_EQ(install(), std::nullopt) << "with the marker the work is done, even with the link gone";
  EXPECT_FALSE(fs::exists(local_bin() / "tessaryn"));
}

TEST_F(CommandOnPath, AShellFileWithTheLineAlreadyIsLeftAsItIs) {
  // Names a different folder on purpose: a line is recognised by its closing comment, not by the
  // path in it.
  const std::string text = "export PATH=\"/somewhere:$PATH\"  " + kComment + "\n";
  put(t.home / ".bashrc", text);
  EXPECT_TRUE(install().has_value());
  EXPECT_EQ(slurp(t.home / ".bashrc"), text);
  EXPECT_TRUE(fs::exists(marker()));
}

// The note says what happened to the shell file: nothing is "added" that was there before.
TEST(CommandOnPathNote, NeverClaimsALineThatWasThere) {
  const std::string already = "~/.local/bin is on your PATH in ~/.bashrc already; new terminals can run `tessaryn`";
  const std::string other = "export PATH=\"/somewhere:$PATH\"  " + kComment + "\n";
  struct Case {
    std::string before;  // "{ours}" stands for this home's own line
    std::string note;
  };
  const Case cases[] = {
      {"{ours}", already},
      {"alias ll='ls -l'\n{ours}", already},
      {other, "~/.bashrc names another folder in an earlier install's PATH line; add ~/.local/bin to your PATH to run "
              "`tessaryn` by name"},
  };
  for (const auto& c : cases) {
    // A home per case, because the marker left by one install would turn the next into a no-op
    // with no note.
    TempHome h;
    std::string text = c.before;
    if (auto at = text.find("{ours}"); at != std::string::npos) {
      // Six is the length of "{ours}". The generated line comes without a line break, so one is
      // added here.
      text.replace(at, 6, *cp::shell_path_line((h.home / ".local" / "bin").native()) + "\n");
    }
    put(h.home / ".bashrc", text);
    EXPECT_EQ(cp::install_command_on_path(h.dirs, h.root), c.note) << text;
    EXPECT_EQ(slurp(h.home / ".bashrc"), text);
  }
}

TEST_F(CommandOnPath, EachShellHasItsFile) {
  struct Case {
    std::optional<std::string> shell;
    const char* file;
    const char* shown;
  };
  const Case cases[] = {{"/usr/bin/zsh", ".zprofile", "~/.zprofile"},
                        {"/bin/sh", ".profile", "~/.profile"},
                        {std::nullopt, ".profile", "~/.profile"},
                        {"/usr/bin/fish", ".config/fish/conf.d/tessaryn.fish", "~/.config/fish/conf.d/tessaryn.fish"}};
  for (const auto& c : cases) {
    // A fresh home again, so that neither the marker nor a shell file from the previous shell
    // plays a part.
    TempHome h;
    h.dirs.shell = c.shell;
    const auto note = cp::install_command_on_path(h.dirs, h.root);
    const fs::path bin = h.home / ".local" / "bin";
    EXPECT_EQ(note, "added ~/.local/bin to your PATH in " + std::string(c.shown) + "; new terminals can run `tessaryn`");
    const std::string text = slurp(h.home / c.file);
    // Fish has other syntax and gets a file of its own. Fish reads conf.d in every session, nested
    // ones too, so the line adds the folder only when $PATH lacks it.
    if (c.shell && c.shell->ends_with("fish")) {
      EXPECT_EQ(text, kComment + "\ncontains '" + bin.native() + "' $PATH; or set -gx PATH '" + bin.native() + "' $PATH\n");
    } else {
      EXPECT_EQ(text, "export PATH='" + bin.native() + "':\"$PATH\"  " + kComment + "\n");
    }
  }
}

TEST_F(CommandOnPath, TheBinFolderSettingIsTheOnlyCandidate) {
  t.dirs.bin_dir = t.dir.path() / "tools" / "bin";
  // This folder exists and is on the search path, so it would be chosen if the setting were merely
  // one candidate among several.
  fs::create_directories(local_bin());
  t.dirs.search_path = local_bin().native();
  const auto note = install();
  EXPECT_TRUE(links_here(*t.dirs.bin_dir)) << "created and used";
  EXPECT_FALSE(links_here(local_bin()));
  EXPECT_NE(slurp(t.home / ".bashrc").find("'" + t.dirs.bin_dir->native() + "'"), std::string::npos);
  EXPECT_TRUE(note.has_value());
}

// Only a link that leads nowhere, to no program, or into this root is replaced: another
// install's command, a program file and a folder stay as they are.
TEST_F(CommandOnPath, TheLinkReplacesOnlyWhatIsNoLongerACommand) {
  using P = cp::Placement;
  const fs::path other = t.dir.path() / "other-root" / "tessaryn";
  // The target has to exist: otherwise "another install's link" would be a dangling one and would
  // be replaced.
  put(other, "#!/bin/sh\n");
  // Also a real program, but inside this root and not at program(). A link to it counts as this
  // install's own and is pointed at the right place.
  put(t.root / "bin" / "tessaryn", "#!/bin/sh\n");
  fs::create_directories(t.dir.path() / "a-folder");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    P placed;
  };
  const Case cases[] = {
      {"a dangling link", [](const fs::path& a) { fs::create_symlink("/elsewhere/tessaryn", a); }, P::Placed},
      {"a link to a folder", [&](const fs::path& a) { fs::create_symlink(t.dir.path() / "a-folder", a); }, P::Placed},
      {"a link into this root", [&](const fs::path& a) { fs::create_symlink(t.root / "bin" / "tessaryn", a); }, P::Placed},
      {"the right link", [&](const fs::path& a) { fs::create_symlink(program(), a); }, P::Placed},
      {"another install's link", [&](const fs::path& a) { fs::create_symlink(other, a); }, P::Taken},
      {"a program file", [](const fs::path& a) { put(a, "an old copy"); }, P::Taken},
      {"an empty folder", [](const fs::path& a) { fs::create_directory(a); }, P::Taken},
      {"a folder with content", [](const fs::path& a) { put(a / "keep", "data"); }, P::Taken},
  };
  const fs::path alias = local_bin() / "tessaryn";
  for (const auto& c : cases) {
    // Clears what the previous case left, including a folder with content. The last case is not
    // cleared, and the check after the loop depends on that.
    fs::remove_all(local_bin());
    fs::create_directories(local_bin());
    c.make(alias);
    // Looks at the entry itself; fs::status would follow a link and give the type of its target.
    const auto before = fs::symlink_status(alias).type();
    const std::string target = fs::is_symlink(alias) ? fs::read_symlink(alias).string() : "";
    EXPECT_EQ(cp::place_command_alias(t.root, local_bin()), c.placed) << c.what;
    if (c.placed == P::Placed) {
      EXPECT_TRUE(links_here(local_bin())) << c.what;
    } else {
      EXPECT_EQ(fs::symlink_status(alias).type(), before) << c.what;
      if (!target.empty()) EXPECT_EQ(fs::read_symlink(alias).string(), target) << c.what;
    }
  }
  // Works only while "a folder with content" is the last entry in the table.
  EXPECT_EQ(slurp(alias / "keep"), "data");
}

// Another install's command is left and said so; nothing is marked, so the link is placed once
// that program is gone.
TEST_F(CommandOnPath, AnotherInstallsCommandIsLeftAndSaidSo) {
  const fs::path other = t.dir.path() / "other-root" / "tessaryn";
  put(other, "#!/bin/sh\n");
  fs::create_directories(local_bin());
  fs::create_symlink(other, local_bin() / "tessaryn");
  // The first round has the folder off the search path, the second, marked by the null pointer,
  // has it on. Both give the same note, and the second only gets that far because the first wrote
  // no marker. The casts give the list a single element type.
  for (const char* path : {static_cast<const char*>("/usr/bin:/bin"), static_cast<const char*>(nullptr)}) {
    t.dirs.search_path = path ? std::string(path) : local_bin().native();
    EXPECT_EQ(install(), "left ~/.local/bin/tessaryn as it is: it starts " + other.string() +
                             "; this copy runs as ~/.local/share/tessaryn/tessaryn");
    EXPECT_EQ(fs::read_symlink(local_bin() / "tessaryn"), other);
    EXPECT_FALSE(fs::exists(t.home / ".bashrc"));
    EXPECT_FALSE(fs::exists(marker()));
  }
  // The link now dangles, so the next install may replace it, and the shell file gets its line as
  // well.
  fs::remove(other);
  t.dirs.search_path = "/usr/bin:/bin";
  EXPECT_EQ(install(), "added ~/.local/bin to your PATH in ~/.bashrc; new terminals can run `tessaryn`");
  EXPECT_TRUE(links_here(local_bin()));
}

// A folder name with shell syntax in it is text in the shell file: sourcing it runs nothing.
TEST_F(CommandOnPath, AFolderNamedLikeACommandIsOnlyText) {
  // Holds a command substitution, backticks and a single quote. The quote matters most, as it
  // would end a single-quoted string that is not escaped.
  t.dirs.bin_dir = t.dir.path() / "$(touch pwned)'`touch pwned2`";
  // Selects ~/.profile, which the real /bin/sh below can source.
  t.dirs.shell = "/bin/sh";
  ASSERT_TRUE(install().has_value());
  const fs::path work = t.dir.path() / "work";
  fs::create_directories(work);
  // Changes into an empty folder first, so a touch that did run would leave its file where the
  // test looks. The steps are chained with &&, so exit status 0 means that each of them succeeded.
  const std::string script = "cd '" + work.native() + "' && . '" + (t.home / ".profile").native() +
                             "' && printf %s \"$PATH\" > path.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(work / "pwned"));
  EXPECT_FALSE(fs::exists(work / "pwned2"));
  // The folder must come out of the shell exactly as it went in, followed by the separator.
  EXPECT_TRUE(slurp(work / "path.txt").starts_with(t.dirs.bin_dir->native() + ":")) << slurp(work / "path.txt");
  // Inside fish's single quotes a backslash escapes a quote or another backslash, so /a'b\c
  // becomes '/a\'b\\c'.
  EXPECT_EQ(cp::fish_path_file("/a'b\\c"),
            kComment + "\ncontains '/a\\'b\\\\c' $PATH; or set -gx PATH '/a\\'b\\\\c' $PATH\n");
}

TEST_F(CommandOnPath, AFolderWithAControlCharacterGetsNoLine) {
  // A line break would split the entry and make its second half a command of its own, so such a
  // folder is refused altogether.
  t.dirs.bin_dir = t.dir.path() / "bin\nexport EVIL=1";
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_FALSE(fs::exists(t.home / ".bashrc"));
  EXPECT_FALSE(fs::exists(marker())) << "tried again next time";
}

TEST_F(CommandOnPath, TheNoteComesThroughTheFirstRunHook) {
  FakePrograms programs;
  vurn_core::platform::first_run::PlatformHooks hooks(t.dirs, programs);
  // The hook must hand the note on unchanged, since the text is the same as from a direct call.
  EXPECT_EQ(hooks.install_command_on_path(t.root),
            "added ~/.local/bin to your PATH in ~/.bashrc; new terminals can run `tessaryn`");
}

TEST(RemoveProfileLines, DropsOnlyTheInstallersLines) {
  struct Case {
    std::string in, out;
  };
  // A match removes the whole line, not just the comment: in the second case "b" goes too. Only
  // that line's own break is dropped, be it \n or \r\n, so four breaks around a lone comment
  // become three.
  const Case cases[] = {
      {"a\nexport PATH='x':\"$PATH\"  " + kComment + "\nb\n", "a\nb\n"},
      {"a\r\nb  " + kComment + "\r\nc", "a\r\nc"},
      {"only  " + kComment, ""},
      {"no line break at the end", "no line break at the end"},
      {"\n\n" + kComment + "\n\n", "\n\n\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cp::remove_profile_lines(c.in), c.out) << c.in;
}

TEST_F(CommandOnPath, RemovalUndoesOnlyWhatTheInstallDid) {
  ASSERT_TRUE(install().has_value());
  // Another shell's file without the installer's comment, to show that removal does not rewrite
  // it.
  put(t.home / ".zprofile", "kept as it is\n");
  const fs::path other = t.dir.path() / "other-bin";
  fs::create_directories(other);
  fs::create_symlink("/elsewhere/tessaryn", other / "tessaryn");
  // The setting now differs from the folder used at install time, so only the marker can lead
  // removal to the first link.
  t.dirs.bin_dir = other;  // its link points elsewhere: left alone
  fs::create_directories(t.dirs.on_host("/usr/local/bin"));
  cp::remove_command_from_path(t.dirs, t.root);
  // Asks about the link itself. A plain exists(path) follows it and would also be false for a link
  // left behind whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_bin() / "tessaryn"))) << "the recorded folder's link goes";
  EXPECT_TRUE(fs::is_symlink(other / "tessaryn"));
  EXPECT_EQ(slurp(t.home / ".bashrc"), "");
  EXPECT_EQ(slurp(t.home / ".zprofile"), "kept as it is\n");
  EXPECT_TRUE(fs::exists(marker())) << "the uninstall removes the data root separately";
}

// A .bashrc that is a link into a dotfiles folder: the file it names is rewritten whole, with its
// mode, and the link stays a link.
TEST_F(CommandOnPath, RemovalRewritesTheFileALinkedShellFileNames) {
  const fs::path real = t.dir.path() / "dotfiles" / "bashrc";
  // There was no install in this test, so there is no marker, and /x is a foreign folder: the
  // comment alone is enough for the line to go.
  put(real, "first\nexport PATH='/x':\"$PATH\"  " + kComment + "\nlast\n");
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, t.home / ".bashrc");
  cp::remove_command_from_path(t.dirs, t.root);
  EXPECT_TRUE(fs::is_symlink(t.home / ".bashrc"));
  EXPECT_EQ(slurp(real), "first\nlast\n");
  struct stat st {};
  ::stat(real.c_str(), &st);
  // The mask drops the file type bits, leaving the permissions. A file newly created with default
  // permissions would rarely have 0640, so a lost mode shows up.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A temporary file used for the rewrite and not cleaned up would appear here beside the real
  // one.
  for (const auto& e : fs::directory_iterator(real.parent_path())) EXPECT_EQ(e.path(), real) << "no sibling left";
}

}  // namespace
