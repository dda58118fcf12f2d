#pragma once

// Stand-ins for the coding apps' programs and processes: `claude`, `codex` and `opencode` as small
// shell scripts in a folder of their own (the PATH of the UserDirs a test builds), each answering
// from files beside it and writing down how it was called; a host root with /proc entries for the
// process inspector and the copy of Codex inside the ChatGPT desktop app.
//
//   FakeApps apps;
//   apps.claude_answers("[]");
//   vurn_core::UserDirs dirs = apps.dirs();   // home, PATH and host root inside the fixture
//   apps.add_process(4242, "codex", {"codex", "app-server"});

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/user_dirs.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace vurn_test {

class FakeApps {
 public:
  FakeApps() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(host() / "proc" / "self");
  }

  std::filesystem::path root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path bin() const { return tmp_.path() / "bin"; }
  std::filesystem::path host() const { return tmp_.path() / "host"; }
  std::filesystem::path connect_dir() const { return tmp_.path() / "state" / "connect"; }

  // The user's folders of the fixture: its home, its PATH and its host root; no variables set.
  vurn_core::UserDirs dirs() const {
    vurn_core::UserDirs d;
    d.home = home();
    d.search_path = bin().string();
    d.host_root = host();
    return d;
  }

  // The three apps installed as on a machine where none was set up yet: OpenCode 1.4.2, Claude
  // Code with no agents, Codex with no bundled models that takes no catalog.
  void all_installed() {
    opencode_answers("opencode v1.4.2");
    claude_answers("[]");
    codex_answers("{\"models\": []}", false);
  }

  // `claude agents --json` prints `out` and exits with `code`, after `sleep_s` seconds.
  void claude_answers(const std::string& out, int code = 0, int sleep_s = 0) {
    install("claude", kClaude);
    put(bin() / "claude.out", out);
    put(bin() / "claude.code", std::to_string(code));
    put(bin() / "claude.sleep", std::to_string(sleep_s));
  }
  // Each call's CLAUDE_CONFIG_DIR ("<unset>" when removed), one line per call.
  std::string claude_calls() const { return read_or_empty(bin() / "claude.calls"); }
  // What Claude Code leaves in its settings folder once it has run there (its projects' sessions),
  // ~/.claude unless another is named.
  void claude_has_run(const std::filesystem::path& folder = {}) const {
    std::filesystem::create_directories((folder.empty() ? home() / ".claude" : folder) / "projects");
  }

  // `codex debug models --bundled` prints `bundled`; `-c model_catalog_json=...` exits 0 when
  // `accepts` and the named file is there, 1 otherwise. `at` places the program. As the real one,
  // every run makes `tmp/arg0-linux` in its Codex home (CODEX_HOME, else ~/.codex), and refuses a
  // CODEX_HOME that is no folder.
  void codex_answers(const std::string& bundled, bool accepts, const std::filesystem::path& at = {}) {
    const auto dir = at.empty() ? bin() : at;
    std::filesystem::create_directories(dir);
    install_at(dir / "codex", kCodex);
    put(dir / "codex.bundled", bundled);
    put(dir / "codex.accepts", accepts ? "1" : "0");
  }
  // The copy inside the ChatGPT desktop app, under the host root.
  std::filesystem::path chatgpt_codex_dir() const { return host() / "usr/lib/chatgpt/resources"; }
  std::string codex_calls(const std::filesystem::path& at = {}) const {
    return read_or_empty((at.empty() ? bin() : at) / "codex.calls");
  }

  // `opencode --version` prints `out` and exits with `code`.
  void opencode_answers(const std::string& out, int code = 0) {
    install("opencode", kOpenCode);
    put(bin() / "opencode.out", out);
    put(bin() / "opencode.code", std::to_string(code));
  }

  // Claude Desktop's program on PATH, and `pgrep` answering from the host root's /proc: exit 0
  // when a process there has the name given last, 1 otherwise (`code` set: exits with it).
  void claude_desktop_installed() {
    install("claude-desktop", "#!/bin/sh\nexit 0\n");
    install("pgrep", kPgrep);
  }
  void pgrep_exits(int code) { put(bin() / "pgrep.code", std::to_string(code)); }
  // Each call's arguments, one line per call.
  std::string pgrep_calls() const { return read_or_empty(bin() / "pgrep.calls"); }

  // A process of the user under the host root's /proc.
  void add_process(std::uint32_t pid, const std::string& comm, const std::vector<std::string>& args,
                   std::uint64_t start = 1000) {
    const auto dir = host() / "proc" / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::string stat = std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 " +
                       std::to_string(start) + " 0 0";
    put(dir / "stat", stat);
    std::string cmdline;
    for (const auto& a : args) cmdline += a + '\0';
    put(dir / "cmdline", cmdline);
  }
  void remove_process(std::uint32_t pid) { std::filesystem::remove_all(host() / "proc" / std::to_string(pid)); }

 private:
  // As the real one, every run makes its settings folder (CLAUDE_CONFIG_DIR, else ~/.claude of the
  // fixture's home, never the test's HOME) with a backups folder in it, and ~/.claude.json beside
  // the default one.
  static constexpr const char* kClaude = R"SH(#!/bin/sh
d=$(dirname "$0")
printf 'CLAUDE_CONFIG_DIR=%s\n' "${CLAUDE_CONFIG_DIR-<unset>}" >> "$d/claude.calls"
h=$d/../home
if [ -n "$CLAUDE_CONFIG_DIR" ]; then mkdir -p "$CLAUDE_CONFIG_DIR/backups"
else mkdir -p "$h/.claude/backups"; [ -e "$h/.claude.json" ] || echo '{}' > "$h/.claude.json"; fi
s=$(cat "$d/claude.sleep" 2>/dev/null || echo 0)
[ "$s" != 0 ] && sleep "$s"
cat "$d/claude.out" 2>/dev/null
exit "$(cat "$d/claude.code" 2>/dev/null || echo 0)"
)SH";
  static constexpr const char* kCodex = R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/codex.calls"
if [ -n "$CODEX_HOME" ]; then
  [ -d "$CODEX_HOME" ] || { echo "Error: CODEX_HOME points to \"$CODEX_HOME\", but that path does not exist" >&2; exit 1; }
  h=$CODEX_HOME
else
  h=$HOME/.codex
fi
mkdir -p "$h/tmp/arg0-linux"
if [ "$1 $2 $3" = "debug models --bundled" ]; then cat "$d/codex.bundled"; exit 0; fi
if [ "$1 $2 $3" = "debug models -c" ]; then
  [ "$(cat "$d/codex.accepts")" = 1 ] || exit 1
  f=${4#model_catalog_json=}; f=${f#\"}; f=${f%\"}
  [ -f "$f" ] || exit 1
  exit 0
fi
exit 2
)SH";
  static constexpr const char* kPgrep = R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/pgrep.calls"
[ -f "$d/pgrep.code" ] && exit "$(cat "$d/pgrep.code")"
for n; do :; done
for f in "$d"/../host/proc/[0-9]*/stat; do
  [ -f "$f" ] || continue
  case "$(cat "$f")" in *"($n)"*) exit 0;; esac
done
exit 1
)SH";
  static constexpr const char* kOpenCode = R"SH(#!/bin/sh
d=$(dirname "$0")
cat "$d/opencode.out" 2>/dev/null
exit "$(cat "$d/opencode.code" 2>/dev/null || echo 0)"
)SH";

  void install(const std::string& name, const char* script) { install_at(bin() / name, script); }
  static void install_at(const std::filesystem::path& path, const char* script) {
    put(path, script);
    ::chmod(path.c_str(), 0755);
  }
  static std::string read_or_empty(const std::filesystem::path& p) {
    return std::filesystem::exists(p) ? slurp(p) : std::string();
  }

  TempDir tmp_;
};

}  // namespace vurn_test
