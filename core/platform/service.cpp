#include "core/platform/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/foundation/atomic.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/normal_path.hpp"
#include "core/foundation/root.hpp"
#include "core/http/hand_over.hpp"
#include "core/platform/listener_keeper.hpp"
#include "core/runtime/process.hpp"
#include "core/state/files.hpp"

extern char** environ;

namespace vurn_core::platform::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::platform::service";
constexpr std::chrono::seconds kSystemdRunLimit{5};

fs::path under(const std::optional<fs::path>& folder, const fs::path& rest) {
  return folder ? *folder / rest : rest;
}

std::string desktop_file_name() { return std::string(kApplicationId) + ".desktop"; }

std::string double_percent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string desktop_exec_value(std::string_view program) {
  std::string out = "\"";
  for (char c : program) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '"' || c == '$' || c == '`') {
      out += "\\\\";
      out += c;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string exit_text(const runtime::ExitStatus& status) {
  if (status.exited) return fmt::format("exit status: {}", status.code);
  const char* name = ::sigabbrev_np(status.signal);
  if (name) return fmt::format("signal: {} (SIG{})", status.signal, name);
  return fmt::format("signal: {}", status.signal);
}

// Through the atomic writer: a cut leaves the old file or the new one, never a part of it. The
// temporaries of writers that were cut before their rename go first.
Result<void, CoreError> write_entry(const fs::path& path, std::string_view text) {
  (void)sweep_stale_temp_siblings_of(path);
  if (auto w = write_file_atomic(path, text, false); !w) return fail(w.error());
  return {};
}

Result<void, CoreError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

CoreError unnameable_root() {
  return CoreError::other(
      "the data root can't be named in the service unit: it must be an absolute path in UTF-8 without "
      "control characters");
}

// A program that dies before it can count its own start (a missing library, a crash before
// `main`) is covered by the unit: after four quick failures the service stops restarting, and its
// failure handler runs the previous program's roll-back, which starts the service again only once
// it rolled an update back.
std::string failure_lines() {
  return fmt::format("StartLimitIntervalSec=60\nStartLimitBurst=4\nOnFailure={}\n", kRollBackUnitName);
}

}  // namespace

fs::path user_unit_path(const UserDirs& dirs) {
  return under(dirs.config_dir(), fs::path("systemd") / "user" / std::string(kUnitName));
}
fs::path roll_back_unit_path(const UserDirs& dirs) {
  return under(dirs.config_dir(), fs::path("systemd") / "user" / std::string(kRollBackUnitName));
}
fs::path app_menu_entry_path(const UserDirs& dirs) {
  return under(dirs.data_dir(), fs::path("applications") / desktop_file_name());
}
fs::path autostart_entry_path(const UserDirs& dirs) {
  return under(dirs.config_dir(), fs::path("autostart") / desktop_file_name());
}

bool nameable_in_unit(const fs::path& path) {
  return path.is_absolute() && is_valid_utf8(path.native()) && !has_control_character(path.native());
}

std::string quote_unit_value(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string render_user_unit(bool headless, const fs::path& program, const fs::path& root) {
  const std::string exec = quote_unit_value(program.native());
  const std::string env = quote_unit_value("TESSARYN_ROOT=" + root.native());
  const std::string workdir = double_percent(root.native());
  if (headless) {
    return fmt::format(
        "[Unit]\nDescription={} agent\n{}\n[Service]\nExecStart={} run\nWorkingDirectory={}\nEnvironment={}\n"
        "Restart=always\nRestartSec=2\n\n[Install]\nWantedBy=default.target\n",
        kProductName, failure_lines(), exec, workdir, env);
  }
  const std::string cleanup = fmt::format(
      "for m in $$(grep \" fuse.{} \" /proc/self/mounts | cut -d\" \" -f2); do ls \"$$m\" >/dev/null 2>&1 || "
      "fusermount -uz \"$$m\" 2>/dev/null; done; exit 0",
      kProgramName);
  return fmt::format(
      "[Unit]\nDescription={}\nAfter=graphical-session.target\nPartOf=graphical-session.target\n{}\n"
      "[Service]\nExecStart={} run\nWorkingDirectory={}\nKillMode=mixed\nEnvironment={}\n"
      "Environment=WEBKIT_DISABLE_DMABUF_RENDERER=1\nRestart=on-failure\nRestartSec=5\n"
      "ExecStopPost=-/bin/sh -c '{}'\n\n[Install]\nWantedBy=graphical-session.target\n",
      kProductName, failure_lines(), exec, workdir, env, cleanup);
}

std::string render_roll_back_unit(const fs::path& root) {
  return fmt::format(
      "[Unit]\nDescription={} roll-back of an update that keeps failing to start\n\n[Service]\nType=oneshot\n"
      "ExecStart={} roll-back\nExecStart=systemctl --user reset-failed {}\n"
      "ExecStart=systemctl --user start --no-block {}\nWorkingDirectory={}\nEnvironment={}\n",
      kProductName, quote_unit_value(previous_binary_path(root).native()), kUnitName, kUnitName,
      double_percent(root.native()), quote_unit_value("TESSARYN_ROOT=" + root.native()));
}

std::string render_desktop_entry(const fs::path& program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={0}\nComment={0} device agent\nExec={1}\nIcon={2}\n"
      "Terminal=false\nStartupNotify=false\nCategories=Utility;\n",
      kProductName, desktop_exec_value(program.native()), kApplicationId);
}

std::string render_autostart_entry() {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec=systemctl --user start {}\nTerminal=false\n"
      "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n",
      kProductName, kUnitName);
}

bool user_unit_installed(const UserDirs& dirs) { return metadata_readable(user_unit_path(dirs)); }
bool app_menu_entry_installed(const UserDirs& dirs) { return metadata_readable(app_menu_entry_path(dirs)); }

Result<void, CoreError> run_systemctl_user(Programs& programs, const std::vector<std::string>& args) {
  runtime::process::Command command("systemctl", {"--user"});
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto ran = programs.run(command, ProgramOutput::Logged);
  if (!ran) return fail(std::move(ran).error());
  if (!ran->status.success()) {
    return fail(CoreError::other(fmt::format("{} exited with {}", quoted_command(command), exit_text(ran->status))));
  }
  return {};
}

bool user_manager_answers(Programs& programs) {
  auto ran = programs.run(runtime::process::Command("systemctl", {"--user", "show-environment"}), ProgramOutput::Null);
  return ran && ran->status.success();
}

Result<bool, CoreError> is_service_enabled(Programs& programs) {
  runtime::process::Command command("systemctl", {"--user", "is-enabled", std::string(kUnitName)});
  auto ran = programs.run(command, ProgramOutput::Answer);
  if (!ran) return fail(std::move(ran).error());
  const std::string answer = trim_unicode_space(lossy_utf8(ran->stdout));
  if (answer == "enabled" || answer == "enabled-runtime") return true;
  if (answer == "disabled" || answer == "not-found") return false;
  const std::string said = trim_unicode_space(lossy_utf8(ran->stderr));
  if (answer.empty() && said.find("No such file or directory") != std::string::npos) return false;
  return fail(CoreError::other("systemctl is-enabled: " + (answer.empty() ? said : answer)));
}

Result<void, CoreError> set_autostart_entry(const UserDirs& dirs, bool enabled) {
  const fs::path path = autostart_entry_path(dirs);
  if (enabled) return write_entry(path, render_autostart_entry());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
  return {};
}

Result<void, CoreError> install_user_service(const UserDirs& dirs, Programs& programs, const fs::path& root,
                                             bool headless) {
  if (!nameable_in_unit(root)) return fail(unnameable_root());
  const fs::path program = root_binary_path(root);
  if (!headless) move_former_application_files(dirs, programs);
  if (auto w = write_entry(roll_back_unit_path(dirs), render_roll_back_unit(root)); !w) return w;
  if (auto w = write_entry(user_unit_path(dirs), render_user_unit(headless, program, root)); !w) return w;
  if (!headless) {
    if (auto w = write_entry(app_menu_entry_path(dirs), render_desktop_entry(program)); !w) return w;
    if (auto w = set_autostart_entry(dirs, true); !w) return w;
  }
  if (auto r = run_systemctl_user(programs, {"daemon-reload"}); !r) return r;
  if (auto r = run_systemctl_user(programs, {"enable", "--quiet", std::string(kUnitName)}); !r) return r;
  return run_systemctl_user(programs, {"restart", std::string(kUnitName)});
}

Result<bool, CoreError> uninstall_user_service(const UserDirs& dirs, Programs& programs) {
  const fs::path units[] = {user_unit_path(dirs), roll_back_unit_path(dirs)};
  const fs::path entries[] = {app_menu_entry_path(dirs), autostart_entry_path(dirs)};
  bool any = false;
  for (const auto& p : units) any |= metadata_readable(p);
  for (const auto& p : entries) any |= metadata_readable(p);
  const bool unit_there = metadata_readable(units[0]);
  if (unit_there) (void)run_systemctl_user(programs, {"disable", "--now", "--quiet", std::string(kUnitName)});
  // The unit first; what a cut uninstall left after it (the roll-back unit, the entries: the
  // autostart entry would start a service that is gone) is taken away by the next one.
  bool units_removed = false;
  for (const auto& p : units) {
    (void)sweep_stale_temp_siblings_of(p);
    if (::unlink(p.c_str()) == 0) {
      units_removed = true;
    } else if (errno != ENOENT) {
      return fail(CoreError::io_errno(errno));
    }
  }
  for (const auto& p : entries) {
    (void)sweep_stale_temp_siblings_of(p);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
  }
  if (!any) return false;
  if (units_removed || unit_there) {
    if (auto r = run_systemctl_user(programs, {"daemon-reload"}); !r) return fail(std::move(r).error());
  }
  return true;
}

namespace {

// The former identifier's entry text as the current one writes it: only an entry this program
// wrote (its header and the former icon) is taken over.
std::optional<std::string> taken_over_entry(std::string_view text, bool menu) {
  if (!menu) return text == render_autostart_entry() ? std::optional<std::string>(text) : std::nullopt;
  const std::string head = fmt::format("[Desktop Entry]\nType=Application\nName={}\n", kProductName);
  const std::string icon = fmt::format("\nIcon={}\n", kFormerApplicationId);
  const auto at = text.find(icon);
  if (!text.starts_with(head) || at == std::string_view::npos) return std::nullopt;
  std::string out(text);
  out.replace(at, icon.size(), fmt::format("\nIcon={}\n", kApplicationId));
  return out;
}

// Renames `from` to `to` when `to` is free; true when it moved.
bool move_if_free(const fs::path& from, const fs::path& to, const char* what) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return false;
  if (::lstat(to.c_str(), &st) == 0) {
    LOG_INFO(kTarget, "former file left: the current one exists", {"what", what}, {"path", from.native()});
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    LOG_WARN(kTarget, "former file not moved", {"what", what}, {"path", from.native()},
             {"error", CoreError::io_errno(errno)});
    return false;
  }
  return true;
}

// An entry of the former name: written under the current one (atomically, unless one is there),
// then the old removed. True when anything changed.
bool move_entry(const fs::path& from, const fs::path& to, bool menu) {
  auto text = state::files::read_all(from);
  if (!text) return false;
  auto taken = taken_over_entry(*text, menu);
  if (!taken) return false;  // another program's entry of that name stays
  if (!metadata_readable(to)) {
    if (auto w = write_file_atomic(to, *taken, false); !w) {
      LOG_WARN(kTarget, "former entry not moved", {"path", from.native()}, {"error", w.error()});
      return false;
    }
  }
  (void)::unlink(from.c_str());
  return true;
}

}  // namespace

void move_former_application_files(const UserDirs& dirs, Programs& programs) {
  const auto data = dirs.data_dir();
  const auto config = dirs.config_dir();
  const std::string former(kFormerApplicationId), current(kApplicationId);
  bool moved = false;
  if (data) {
    moved |= move_if_free(*data / former, *data / current, "web storage");
    const fs::path icons = *data / "icons" / "hicolor" / "512x512" / "apps";
    if (metadata_readable(icons / (current + ".png"))) {
      moved |= ::unlink((icons / (former + ".png")).c_str()) == 0;
    } else {
      moved |= move_if_free(icons / (former + ".png"), icons / (current + ".png"), "icon");
    }
    moved |= move_entry(*data / "applications" / (former + ".desktop"), app_menu_entry_path(dirs), true);
  }
  if (config)
    moved |= move_entry(*config / "autostart" / (former + ".desktop"), autostart_entry_path(dirs), false);
  if (!moved) return;
  LOG_INFO(kTarget, "moved the desktop files to the current application id", {"id", current});
  if (data) refresh_desktop_caches(programs, *data);
}

void install_service_files(const UserDirs& dirs, Programs& programs, const fs::path& root, bool headless) {
  if (!nameable_in_unit(root)) {
    LOG_DEBUG(kTarget, "service files not refreshed", {"error", unnameable_root()});
    return;
  }
  const fs::path program = root_binary_path(root);
  if (!headless) move_former_application_files(dirs, programs);
  // 1. The app-menu entry, when this is the installed copy and the entry is there (and not the
  // entry of another root's service).
  if (!headless && is_installed_copy(root) && app_menu_entry_installed(dirs) &&
      !another_roots_service(dirs, root)) {
    const fs::path path = app_menu_entry_path(dirs);
    const std::string text = render_desktop_entry(program);
    auto current = state::files::read_all(path);
    if (!current || *current != text) {
      if (auto w = write_entry(path, text); !w) {
        LOG_DEBUG(kTarget, "app-menu entry not updated", {"error", w.error()});
      }
    }
  }
  // 2. The autostart entry, only for a service the user enabled.
  if (!metadata_readable(autostart_entry_path(dirs))) {
    auto enabled = is_service_enabled(programs);
    if (enabled && *enabled) {
      if (auto w = set_autostart_entry(dirs, true); !w) {
        LOG_DEBUG(kTarget, "autostart entry not added", {"error", w.error()});
      }
    }
  }
  // 3. The unit: only one that exists and runs this root is brought up to date. An agent started
  // on another root (a development run, a test) leaves the user's service as it is.
  // Its roll-back unit with it, also when only that one is outdated.
  const fs::path unit = user_unit_path(dirs);
  auto current = state::files::read_all(unit);
  if (!current) return;
  const std::string text = render_user_unit(headless, program, root);
  const std::string roll_back = render_roll_back_unit(root);
  auto current_roll_back = state::files::read_all(roll_back_unit_path(dirs));
  if (*current == text && current_roll_back && *current_roll_back == roll_back) return;
  if (!unit_names_root(*current, root)) return;
  if (auto w = write_entry(roll_back_unit_path(dirs), roll_back); !w) {
    LOG_DEBUG(kTarget, "service unit not updated", {"error", w.error()});
    return;
  }
  if (auto w = *current == text ? Result<void, CoreError>{} : write_entry(unit, text); !w) {
    LOG_DEBUG(kTarget, "service unit not updated", {"error", w.error()});
    return;
  }
  (void)run_systemctl_user(programs, {"daemon-reload"});
}

namespace {

// The text quote_unit_value made `quoted` from; none when it isn't such a value.
std::optional<std::string> unquoted_unit_value(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if ((c == '\\' || c == '%') && i + 1 < quoted.size() &&
        (quoted[i + 1] == c || (c == '\\' && quoted[i + 1] == '"'))) {
      out += quoted[++i];
    } else if (c == '\\' || c == '%' || c == '"') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

// The text desktop_exec_value made `value` from; none when it isn't such a value.
std::optional<std::string> unquoted_desktop_exec(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.substr(i, 2) == "%%") {
      out += '%';
      ++i;
    } else if (value.substr(i, 4) == "\\\\\\\\") {
      out += '\\';
      i += 3;
    } else if (value.substr(i, 2) == "\\\\" && i + 2 < value.size() &&
               (value[i + 2] == '"' || value[i + 2] == '$' || value[i + 2] == '`')) {
      out += value[i + 2];
      i += 2;
    } else if (value[i] == '\\' || value[i] == '%' || value[i] == '"') {
      return std::nullopt;
    } else {
      out += value[i];
    }
  }
  return out;
}

// The values of the lines "<key>=..." in an entry's or a unit's text, in order.
std::vector<std::string_view> values_of(std::string_view text, std::string_view key) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      out.push_back(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Whether the app-menu entry's text is the one this program writes for `program`, the program
// spelled any way that names the same file.
bool is_our_menu_entry_for(std::string_view text, const fs::path& program) {
  if (text == render_desktop_entry(program)) return true;
  const auto execs = values_of(text, "Exec");
  if (execs.size() != 1) return false;
  const auto named = unquoted_desktop_exec(execs.front());
  return named && fs::path(*named).is_absolute() && same_normal_path(*named, program) &&
         text == render_desktop_entry(*named);
}

}  // namespace

bool add_app_menu_entry(const UserDirs& dirs, Programs& programs, const fs::path& program) {
  if (!nameable_in_unit(program)) return false;
  if (app_menu_entry_installed(dirs)) return false;
  if (!write_entry(app_menu_entry_path(dirs), render_desktop_entry(program))) return false;
  if (auto data = dirs.data_dir()) refresh_desktop_caches(programs, *data);
  return true;
}

bool remove_app_menu_entry(const UserDirs& dirs, Programs& programs, const fs::path& program) {
  const fs::path path = app_menu_entry_path(dirs);
  auto current = state::files::read_all(path);
  if (!current || !is_our_menu_entry_for(*current, program)) return false;
  const bool removed = remove_file(path).has_value();
  if (auto data = dirs.data_dir()) refresh_desktop_caches(programs, *data);
  return removed;
}

namespace {

// The roots the unit's TESSARYN_ROOT lines name. A unit only ever names an absolute root; a
// relative one would be read against this folder, and names none.
std::vector<fs::path> roots_named(std::string_view unit_text) {
  constexpr std::string_view kRootIs = "TESSARYN_ROOT=";
  std::vector<fs::path> out;
  for (std::string_view value : values_of(unit_text, "Environment")) {
    const auto assignment = unquoted_unit_value(value);
    if (!assignment || !assignment->starts_with(kRootIs)) continue;
    fs::path named = assignment->substr(kRootIs.size());
    if (named.is_absolute()) out.push_back(std::move(named));
  }
  return out;
}

}  // namespace

bool unit_names_root(std::string_view unit_text, const fs::path& root) {
  const auto named = roots_named(unit_text);
  return std::any_of(named.begin(), named.end(), [&root](const fs::path& n) { return same_normal_path(n, root); });
}

std::optional<fs::path> installed_service_root(const UserDirs& dirs) {
  for (const fs::path& unit : {user_unit_path(dirs), roll_back_unit_path(dirs)}) {
    auto text = state::files::read_all(unit);
    if (!text) continue;
    auto named = roots_named(*text);
    if (!named.empty()) return std::move(named.front());
  }
  return std::nullopt;
}

bool same_data_root(const fs::path& a, const fs::path& b) {
  if (same_normal_path(a, b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

std::optional<fs::path> another_roots_service(const UserDirs& dirs, const fs::path& root) {
  auto installed = installed_service_root(dirs);
  if (!installed || same_data_root(*installed, root)) return std::nullopt;
  return installed;
}

RemovedEntries remove_service_entries_of(const UserDirs& dirs, Programs& programs, const fs::path& root) {
  auto names_root = [&root](const fs::path& unit) {
    auto text = state::files::read_all(unit);
    return text && unit_names_root(*text, root);
  };
  RemovedEntries out;
  if (names_root(user_unit_path(dirs))) {
    (void)run_systemctl_user(programs, {"disable", "--now", "--quiet", std::string(kUnitName)});
    out.unit = remove_file(user_unit_path(dirs)).has_value();
  }
  if (names_root(roll_back_unit_path(dirs)))
    out.roll_back_unit = remove_file(roll_back_unit_path(dirs)).has_value();
  if (out.unit || out.roll_back_unit) (void)run_systemctl_user(programs, {"daemon-reload"});
  out.menu_entry = remove_app_menu_entry(dirs, programs, root_binary_path(root));
  if (!user_unit_installed(dirs) && metadata_readable(autostart_entry_path(dirs))) {
    out.autostart_entry = set_autostart_entry(dirs, false).has_value();
  }
  return out;
}

Result<void, CoreError> relaunch_with_systemd_run(Programs& programs, const fs::path& root,
                                                  const std::vector<std::string>& args, runtime::Clock& clock) {
  fs::path program = root_binary_path(root);
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(CoreError::io(ec));
  }
  runtime::process::Command systemd_run("systemd-run", {"--user", "--collect", "--quiet", "--setenv=TESSARYN_ROOT=" + root.native(),
                                               "--setenv=APPIMAGE_EXTRACT_AND_RUN=1", program.native()});
  systemd_run.args.insert(systemd_run.args.end(), args.begin(), args.end());
  auto out = programs.run_with_timeout(systemd_run, kSystemdRunLimit, clock);
  if (out && out->exited && out->code == 0) return {};
  runtime::process::Command direct(program.native(), args);
  direct.env.emplace_back("TESSARYN_ROOT", root.native());
  auto started = programs.start_detached(direct);
  if (!started) return fail(std::move(started).error());
  return {};
}

bool program_takes_handed_listeners(const fs::path& program, runtime::Clock& clock) {
  runtime::process::Command ask(program.native(), {std::string(kTakesListenersCommand)});
  ask.env.emplace_back("APPIMAGE_EXTRACT_AND_RUN", "1");
  ask.env_remove.emplace_back(http::kHandedListenersVariable);
  const auto outcome = runtime::process::run_command(ask, kTakesListenersLimit, clock);
  if (!outcome.output || !outcome.output->exited || outcome.output->code != 0) return false;
  std::string_view said = outcome.output->stdout;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
  return said == kTakesListenersAnswer;
}

namespace {

// The process's environment for the new program: the hand-over's variables name `handed` and
// `note` alone.
std::vector<std::string> environment_handing_over(std::span<const int> handed, int note) {
  const std::string prefix = std::string(http::kHandedListenersVariable) + "=";
  const std::string note_prefix = std::string(listener_keeper::kHandOverNoteVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with(prefix) && !entry.starts_with(note_prefix)) env.emplace_back(*e);
  }
  if (!handed.empty()) env.push_back(prefix + http::handed_listeners_text(handed));
  if (note >= 0) env.push_back(note_prefix + std::to_string(note));
  return env;
}

}  // namespace

CoreError exec_installed_program(const fs::path& root, std::span<const int> handed, int note) {
  // The new program must not inherit anything of this one, the standard descriptors included: it
  // opens the null device in their place itself. Only the listening sockets handed over stay open,
  // and the keeper's note.
  auto is_handed = [handed, note](long fd) {
    return fd == note || std::find(handed.begin(), handed.end(), fd) != handed.end();
  };
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      errno = 0;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || errno != 0 || fd < 0 || fd > INT32_MAX) continue;
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags < 0) continue;
      ::fcntl(static_cast<int>(fd), F_SETFD, is_handed(fd) ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC);
    }
    ::closedir(dir);
  }
  const std::string program = root_binary_path(root).native();
  std::string run = "run";
  char* argv[] = {const_cast<char*>(program.c_str()), run.data(), nullptr};
  std::vector<std::string> env = environment_handing_over(handed, note);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  vurn_core::log::flush();  // the lines still gathered in memory go with this program's image otherwise
  ::execve(program.c_str(), argv, envp.data());
  CoreError failure = CoreError::io_errno(errno);
  for (const int fd : handed) ::close(fd);
  if (note >= 0) ::close(note);
  return failure;
}

std::function<CoreError(const fs::path& root)> exec_installed_handing_over(
    std::shared_ptr<http::ListenerHandOver> hand_over, runtime::Clock& clock) {
  return [hand_over = std::move(hand_over), &clock](const fs::path& root) {
    std::vector<int> handed = hand_over ? hand_over->duplicates_for_exec() : std::vector<int>{};
    int note = hand_over ? hand_over->take_note() : -1;
    // A program that doesn't take them would hold the ports through them and answer nothing there.
    if (!handed.empty() && !program_takes_handed_listeners(root_binary_path(root), clock)) {
      LOG_INFO(kTarget, "the program started doesn't take the listening sockets over; it binds its own ports");
      for (const int fd : handed) ::close(fd);
      handed.clear();
    }
    // Until the program serves on them, a keeper holds them too (one this copy's own start left
    // waiting goes on waiting, for the program this one hands them to).
    if (!handed.empty() && note < 0) note = listener_keeper::start_listener_keeper(root, handed).value_or(-1);
    if (handed.empty() && note >= 0) {
      ::close(note);
      note = -1;
    }
    return exec_installed_program(root, handed, note);
  };
}

void refresh_desktop_caches(Programs& programs, const fs::path& data_dir) {
  (void)programs.run(runtime::process::Command("update-desktop-database", {(data_dir / "applications").native()}),
                     ProgramOutput::Null);
  (void)programs.run(runtime::process::Command("gtk-update-icon-cache", {"-f", "-t", (data_dir / "icons" / "hicolor").native()}),
                     ProgramOutput::Null);
  auto kde6 = programs.run(runtime::process::Command("kbuildsycoca6"), ProgramOutput::Null);
  if (!kde6 || !kde6->status.success()) (void)programs.run(runtime::process::Command("kbuildsycoca5"), ProgramOutput::Null);
}

}  // namespace vurn_core::platform::service
