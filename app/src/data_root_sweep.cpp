// The clean-up `reset` and `uninstall` share (see uninstall.hpp): whether a data root is one of
// ours, and the sweep that removes only what the agent made in it, folder by folder.
#include "app/src/uninstall.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "core/foundation/atomic.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/root.hpp"
#include "core/http/download.hpp"
#include "core/json/json.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/platform/command_path.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/service.hpp"
#include "core/state/desired.hpp"
#include "core/state/files.hpp"
#include "core/state/session.hpp"

namespace tessaryn {

namespace fs = std::filesystem;
namespace service = vc::platform::service;

namespace {

// The folder as the removals compare it: absolute, links of its existing part resolved.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs : canon).lexically_normal();
}

// Whether `folder` is `inner` or one of its ancestors.
bool holds(const fs::path& folder, const fs::path& inner) {
  auto f = folder.begin(), i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing separator
    if (i == inner.end() || *f != *i) return false;
  }
  return true;
}

// `name` is `known` or a temporary of its write ("<known>.<pid>.<counter>.tmp").
bool named_after(std::string_view name, std::string_view known) {
  if (name == known) return true;
  if (!name.starts_with(known) || name.size() <= known.size() + 1 || name[known.size()] != '.') return false;
  const std::string_view rest = name.substr(known.size() + 1);
  return std::count(rest.begin(), rest.end(), '.') == 2 && vc::temp_sibling_pid(name).has_value();
}

// The files the program keeps at the top of the data root: the installed program only when the
// install recorded it (`program_ours`), a staged update, a session.
bool our_top_file(std::string_view name, bool program_ours) {
  if (name == vc::kProgramName) return program_ours;
  return named_after(name, vc::kProgramName) || named_after(name, "tessaryn-staged") ||
         named_after(name, "session.json");
}

// The files the agent keeps in its `state` folder, by name; its `connect` folder is the connect
// engine's.
bool our_state_entry(std::string_view name, bool folder) {
  if (folder) return name == "connect";
  static constexpr std::string_view kNames[] = {"desired.json",
                                                "desired.json.previous",
                                                "desired.json.damaged",
                                                "status.json",
                                                "analytics.json",
                                                "update.json",
                                                "update.pkg",
                                                "command-on-path",
                                                "installed-program",
                                                "setup-attempt.json",
                                                "running",
                                                "tessaryn.sock",
                                                "open-preferences",
                                                "test-crash",
                                                "downloads-resumed",
                                                "load-times.json",
                                                "model-names.json",
                                                "model-settings.json",
                                                "machine-id",
                                                "ui.json",
                                                "refused-settings.json",
                                                "refused-settings-list.json",
                                                "desktop-folders"};
  for (std::string_view known : kNames) {
    if (named_after(name, known)) return true;
  }
  return name.starts_with("tessaryn-vurn-");  // a downloaded update package
}

// A name the engines' per-model logs can have: "llm-", the model's alias in the characters a log
// name keeps, ".log".
bool model_log_name(std::string_view name) {
  if (!name.starts_with("llm-") || !name.ends_with(".log") || name.size() <= 8) return false;
  for (char c : name.substr(4, name.size() - 8)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (!kept) return false;
  }
  return true;
}

// The logs the agent and its engines write, by their own names, and the diagnostics folder.
bool our_log_file(std::string_view name, bool folder) {
  if (folder) return false;
  return name == "agent.log" || name == "llm.log" || name == "stt.log" || model_log_name(name);
}

// A saved diagnostics report: "tessaryn-diagnostics-<seconds>.txt" or its write's temporary.
bool our_diagnostics_file(std::string_view name, bool folder) {
  if (folder) return false;
  const auto dot = name.find(".txt");
  if (dot == std::string_view::npos) return false;
  const std::string_view stem = name.substr(0, dot);
  constexpr std::string_view kPrefix = "tessaryn-diagnostics-";
  if (!stem.starts_with(kPrefix) || stem.size() == kPrefix.size()) return false;
  for (char c : stem.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return named_after(name, name.substr(0, dot + 4));
}

bool our_program_file(std::string_view name, bool folder) {
  return !folder && named_after(name, vc::kProgramName);
}

// The markers that make a folder an engine's copy (see the engine store).
bool engine_folder(const fs::path& dir) {
  for (const char* marker : {".artifact-sha256", ".artifact-build", ".replacing", ".next"}) {
    std::error_code ec;
    if (fs::symlink_status(dir / marker, ec).type() != fs::file_type::not_found && !ec) return true;
  }
  return false;
}

}  // namespace

std::set<fs::path> desired_model_files(const fs::path& data_root) {
  std::set<fs::path> out;
  auto text = vc::state::files::read_all(vc::state::desired::desired_state_path(data_root));
  if (!text) return out;
  auto desired = vc::state::desired::parse_desired_state(*text);
  if (!desired) return out;
  namespace mf = vc::lifecycle::model_files;
  for (const auto& entry : desired->pipelines) {
    const fs::path model = vc::models_dir(data_root) / entry.pipeline.model_name();
    // A name that would lead out of the models folder names nothing of ours.
    const fs::path rel = model.lexically_normal().lexically_relative(vc::models_dir(data_root).lexically_normal());
    if (rel.empty() || *rel.begin() == "..") continue;
    for (const fs::path& file : {model, mf::size_marker_path(model), mf::projector_path(model)}) {
      out.insert(file);
      out.insert(vc::http::download::partial_download_path(file));
    }
  }
  return out;
}

namespace {

// One removal of what the agent made under the data root: what it kept (relative to the root),
// whether it removed anything, and whether a removal failed (its warning printed). `models` are
// the model files known to be ours besides those with size markers.
class Sweep {
 public:
  Sweep(const fs::path& root, std::ostream& err, const Sleeper& sleep, std::set<fs::path> models = {},
        bool keep_connect = false)
      : root_(root), err_(err), sleep_(sleep), named_models_(std::move(models)), keep_connect_(keep_connect) {}

  // The folder's entries that `ours(name, is_folder)` names go; the folder too once empty.
  template <class Ours>
  bool by_name(const fs::path& dir, Ours ours) {
    for (const auto& [entry, folder] : entries(dir)) {
      if (ours(entry.filename().native(), folder)) {
        remove(entry);
      } else {
        keep(entry);
      }
    }
    return drop_if_empty(dir);
  }

  // Every model with its size marker (the model, the marker, its projector) and those named
  // ours; other files stay.
  bool models(const fs::path& dir) {
    const auto found = entries(dir);
    std::set<fs::path> ours = named_models_;
    for (const auto& [entry, folder] : found) {
      const fs::path model = entry.parent_path() / entry.stem();
      if (folder || entry.extension() != ".size") continue;
      std::error_code ec;
      if (fs::symlink_status(model, ec).type() != fs::file_type::regular) continue;
      ours.insert(entry);
      ours.insert(model);
      ours.insert(vc::lifecycle::model_files::projector_path(model));
    }
    for (const auto& [entry, folder] : found) {
      if (folder) {
        (void)models(entry);
      } else if (ours.contains(entry)) {
        remove(entry);
      } else {
        keep(entry);
      }
    }
    return drop_if_empty(dir);
  }

  // Every engine copy (a folder with the store's markers) whole; other files stay.
  bool engines(const fs::path& dir) {
    for (const auto& [entry, folder] : entries(dir)) {
      if (folder && engine_folder(entry)) {
        remove(entry);
      } else if (folder) {
        (void)engines(entry);
      } else if (entry.filename() == "unusable-builds.json") {
        remove(entry);
      } else {
        keep(entry);
      }
    }
    return drop_if_empty(dir);
  }

  // The logs by their names, and the diagnostics folder's reports. The folder itself only when the
  // agent made it: it makes it owner-only (and takes others' access from one it finds when it
  // starts), so one that lets others in is a person's, and stays once our logs are out of it.
  bool logs(const fs::path& dir) {
    for (const auto& [entry, folder] : entries(dir)) {
      if (folder && entry.filename() == "diagnostics") {
        (void)by_name(entry, our_diagnostics_file);
      } else if (our_log_file(entry.filename().native(), folder)) {
        remove(entry);
      } else {
        keep(entry);
      }
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      if (is_empty_folder(dir)) keep(dir);
      return false;
    }
    return drop_if_empty(dir);
  }

  // The whole root, each of its folders by its own rule. The files that prove the folder ours go
  // last, so that an uninstall cut short leaves a folder the next one still knows as ours.
  bool root(const fs::path& folder) {
    const bool program_ours = vc::platform::data_folder::is_installed_program(folder);
    std::vector<fs::path> proofs;
    auto ours_now_or_last = [&proofs, this](const fs::path& entry) {
      if (proves_ours(entry.filename().native())) {
        proofs.push_back(entry);
      } else {
        remove(entry);
      }
    };
    for (const auto& [entry, is_folder] : entries(folder)) {
      const std::string name = entry.filename().native();
      if (!is_folder) {
        if (our_top_file(name, program_ours))
          ours_now_or_last(entry);
        else
          keep(entry);
      } else if (name == "state") {
        for (const auto& [state_entry, state_folder] : entries(entry)) {
          if (!our_state_entry(state_entry.filename().native(), state_folder) || (keep_connect_ && state_folder)) {
            keep(state_entry);
          } else {
            ours_now_or_last(state_entry);
          }
        }
      } else if (name == "logs") {
        logs(entry);
      } else if (name == "models") {
        models(entry);
      } else if (name == "engines") {
        engines(entry);
      } else if (name == "previous") {
        by_name(entry, our_program_file);
      } else if (name == "bin") {
        // The program writes nothing there: all of it is kept, each by its name.
        by_name(entry, [](std::string_view, bool) { return false; });
      } else {
        keep(entry);
      }
    }
    // The program before its record: without the record it is no program of ours.
    std::sort(proofs.begin(), proofs.end(), [](const fs::path& a, const fs::path& b) {
      return proof_rank(a.filename().native()) < proof_rank(b.filename().native());
    });
    for (const fs::path& proof : proofs) {
      if (proof.filename() == "connect") {
        records_last(proof);
      } else {
        remove(proof);
      }
    }
    (void)drop_if_empty(vc::state_dir(folder));
    return drop_if_empty(folder);
  }

  // "{names}" of what was kept: the first three and how many more.
  std::string kept_names() const {
    std::vector<std::string> kept = kept_;
    std::sort(kept.begin(), kept.end());
    std::string names;
    for (std::size_t i = 0; i < kept.size() && i < 3; ++i) names += (i ? ", " : "") + kept[i];
    if (kept.size() > 3) names += fmt::format(" and {} more", kept.size() - 3);
    return names;
  }
  bool kept_any() const { return !kept_.empty(); }
  bool removed_any() const { return removed_; }
  bool failed() const { return failed_; }

 private:
  // The folder's entries, each with whether it is a folder (a link is not one).
  std::vector<std::pair<fs::path, bool>> entries(const fs::path& dir) {
    std::vector<std::pair<fs::path, bool>> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      out.emplace_back(it->path(), it->symlink_status(type_ec).type() == fs::file_type::directory);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      err_ << fmt::format("warning: could not list {} ({})\n", dir.string(), ec.message());
      failed_ = true;
      keep(dir);
    }
    return out;
  }
  void remove(const fs::path& path) {
    std::ostringstream warned;
    remove_dir_with_retries(path, warned, sleep_);
    if (warned.str().empty()) {
      removed_ = true;
    } else {
      failed_ = true;
      err_ << warned.str();
    }
  }
  void keep(const fs::path& path) {
    // The connect folder kept on purpose is said on its own.
    if (keep_connect_ && path == root_ / "state" / "connect") return;
    kept_.push_back(path.lexically_relative(root_).string());
  }
  static bool drop_if_empty(const fs::path& dir) { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; }
  // Whether the folder holds nothing (what it held of the person's is said on its own).
  static bool is_empty_folder(const fs::path& dir) {
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
  }

  // The names of the root's and the state folder's entries that make a folder ours (see
  // holds_our_files), in the order they go: the connect folder, then the records, the program
  // before its record, the session last (the uninstall deregisters with what it read of it).
  static constexpr std::string_view kProofs[] = {"connect",        "desired.json",      "tessaryn.sock",
                                                 vc::kProgramName, "installed-program", "command-on-path",
                                                 "session.json"};
  static bool proves_ours(std::string_view name) { return proof_rank(name) < std::size(kProofs); }
  static std::size_t proof_rank(std::string_view name) {
    return static_cast<std::size_t>(std::find(std::begin(kProofs), std::end(kProofs), name) - std::begin(kProofs));
  }
  // The connect folder: its locks and changes first, then its records (which prove the folder
  // ours), then the folder.
  void records_last(const fs::path& dir) {
    const auto found = entries(dir);
    for (const bool records : {false, true}) {
      for (const auto& [entry, folder] : found) {
        if ((entry.extension() == ".json" && !folder) == records) remove(entry);
      }
    }
    (void)drop_if_empty(dir);
  }

  fs::path root_;
  std::ostream& err_;
  const Sleeper& sleep_;
  std::set<fs::path> named_models_;
  bool keep_connect_ = false;
  std::vector<std::string> kept_;
  bool removed_ = false;
  bool failed_ = false;
};

}  // namespace

Result<void, CoreError> check_data_root(const fs::path& root, const vc::UserDirs& dirs, RootUse use) {
  const std::string_view doing = use == RootUse::Remove ? "removing" : "changing";
  std::error_code ec;
  const fs::file_status status = fs::status(root, ec);
  if (status.type() == fs::file_type::not_found) {
    if (use == RootUse::Change)
      return vc::fail(CoreError::other(fmt::format("not changing {}: it doesn't exist", root.string())));
    return vc::fail(CoreError::other(fmt::format("nothing to remove: {} doesn't exist", root.string())));
  }
  const fs::path r = comparable(root);
  const bool ours = !ec && status.type() == fs::file_type::directory && r != r.root_path() &&
                    !(dirs.home && holds(r, comparable(*dirs.home))) &&
                    vc::platform::data_folder::holds_our_files(root);
  if (!ours) {
    return vc::fail(
        CoreError::other(fmt::format("not {} {}: it isn't a Tessaryn Vurn data folder", doing, root.string())));
  }
  return {};
}

namespace {

// Only empty folders: nothing, or only an empty `state` folder (with, at most, an empty `connect`
// folder in it).
bool only_empty_folders(const fs::path& root) {
  // Each folder of the chain holds nothing, or only the next one.
  const fs::path chain[] = {root, vc::state_dir(root), vc::state_dir(root) / "connect"};
  for (std::size_t i = 0; i < std::size(chain); ++i) {
    std::error_code ec;
    if (fs::symlink_status(chain[i], ec).type() != fs::file_type::directory || ec) return false;
    fs::directory_iterator it(chain[i], ec), end;
    if (ec) return false;
    if (it == end) return true;
    if (i + 1 == std::size(chain) || it->path().filename() != chain[i + 1].filename()) return false;
    if (it.increment(ec); ec || it != end) return false;
  }
  return false;
}

// The root as the note names it: absolute, in its normal form without a trailing separator, the
// links of the folder it is in resolved (a root that is a link is named as the link, which an
// uninstall removes last).
fs::path noted_folder(const fs::path& root) {
  std::error_code ec;
  fs::path path = fs::absolute(root, ec).lexically_normal();
  if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
  const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
  return (ec ? path.parent_path() : parent) / path.filename();
}

}  // namespace

bool left_by_a_cut_uninstall(const fs::path& root) { return only_empty_folders(root) && uninstall_noted(root); }

fs::path uninstall_note_path(const fs::path& root) {
  const fs::path folder = noted_folder(root);
  return folder.parent_path() / fmt::format(".{}.{}-uninstall", folder.filename().string(), vc::kProgramName);
}

bool note_uninstall(const fs::path& root) {
  const fs::path note = uninstall_note_path(root);
  // What a write of it cut before its rename left.
  (void)vc::sweep_stale_temp_siblings_of(note);
  return vc::write_file_atomic(note, noted_folder(root).string() + "\n", true).has_value();
}

bool uninstall_noted(const fs::path& root) {
  auto text = vc::state::files::read_all(uninstall_note_path(root));
  return text && *text == noted_folder(root).string() + "\n";
}

bool end_uninstall_note(const fs::path& root, const fs::path& note) {
  (void)vc::sweep_stale_temp_siblings_of(note);
  std::error_code ec;
  const bool there = fs::symlink_status(note, ec).type() == fs::file_type::regular;
  if (!there || (fs::symlink_status(root, ec).type() != fs::file_type::not_found && only_empty_folders(root)))
    return there;
  fs::remove(note, ec);
  return true;
}

bool remove_data_root(const fs::path& root, std::ostream& err, const Sleeper& sleep, bool keep_connect) {
  std::error_code ec;
  const bool linked = fs::is_symlink(root, ec);
  // The folder itself, however the root was spelled ("root/.", a link to it): the one the checks
  // looked at, which a trailing "." would keep the system from removing.
  const fs::path folder = comparable(root);
  Sweep sweep(folder, err, sleep, desired_model_files(folder), keep_connect);
  const bool gone = sweep.root(folder);
  if (keep_connect &&
      fs::symlink_status(vc::state_dir(folder) / "connect", ec).type() == fs::file_type::directory) {
    err << fmt::format(
        "warning: kept {}: it holds the records of app changes that couldn't be undone; check those apps' "
        "settings, "
        "then delete it\n",
        (vc::state_dir(root) / "connect").string());
    return false;
  }
  if (sweep.kept_any()) {
    err << fmt::format("warning: kept {}: it also holds {}, which Tessaryn Vurn didn't put there\n", root.string(),
                       sweep.kept_names());
    return false;
  }
  if (sweep.failed()) return false;
  if (!gone) {
    err << fmt::format("warning: could not remove {} ({})\n", root.string(),
                       std::generic_category().message(errno));
    return false;
  }
  if (linked) ::unlink(root.c_str());
  return true;
}

bool remove_artifacts(const fs::path& root, const std::set<fs::path>& models, std::ostream& out, std::ostream& err,
                      const Sleeper& sleep) {
  bool whole = true;
  for (const bool engines : {true, false}) {
    const fs::path dir = engines ? root / "engines" : vc::models_dir(root);
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) continue;
    Sweep sweep(dir, err, sleep, models);
    const bool gone = engines ? sweep.engines(dir) : sweep.models(dir);
    if (gone) {
      out << fmt::format("removed {}\n", dir.string());
      continue;
    }
    whole = false;
    if (sweep.removed_any()) out << fmt::format("removed what Tessaryn Vurn downloaded into {}\n", dir.string());
    if (sweep.kept_any()) {
      err << fmt::format("warning: kept {}: it also holds {}, which Tessaryn Vurn didn't put there\n",
                         dir.string(), sweep.kept_names());
    }
  }
  return whole;
}

bool remove_installed_files(const fs::path& root, const vc::UserDirs& dirs, vc::platform::Programs& programs,
                            std::ostream& err, const Sleeper& sleep, bool keep_connect) {
  (void)vc::platform::command_path::remove_command_from_path(dirs, root);
  std::error_code ec;
  const auto data = dirs.data_dir();
  if (data) fs::remove_all(*data / vc::kApplicationId, ec);
  // The storage an earlier version's web views kept, when both were there and it stayed aside.
  if (data) fs::remove_all(*data / vc::kFormerApplicationId, ec);
  if (auto config = dirs.config_dir()) {
    fs::remove_all(*config / fmt::format("systemd/user/{}.service.d", vc::kProgramName), ec);
  }
  if (data && fs::remove(*data / fmt::format("icons/hicolor/512x512/apps/{}.png", vc::kApplicationId), ec)) {
    service::refresh_desktop_caches(programs, *data);
  }
  // The data root last: until its last file goes, an uninstall cut short leaves it ours, and the
  // next one finishes everything here.
  return remove_data_root(root, err, sleep, keep_connect);
}

}  // namespace tessaryn
