// The clean-up `reset` and `uninstall` share (see uninstall.hpp): whether a data root is one of
// ours, and the sweep that removes only what the agent made in it, folder by folder.
#include "app/src/uninstall.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "core/foundation/host.hpp"
#include "core/foundation/root.hpp"
#include "core/http/download.hpp"
#include "core/json/json.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/platform/command_path.hpp"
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

// Whether the file reads as the agent's record of that name: a session, or a desired state as the
// agent writes it (an object with its pipelines).
bool reads_as_our_record(const fs::path& root, std::string_view file) {
  auto text = vc::state::files::read_all(root / file);
  if (!text) return false;
  if (file == "session.json") return vc::state::session::parse_session(*text).has_value();
  auto doc = vc::json::parse(*text);
  return doc && doc->is_object() && doc->find("pipelines") && vc::state::desired::parse_desired_state(*text);
}

// Files only this program leaves, each in its place and of its kind: the installed program, the
// agent's socket and the record of its command on PATH, a session or a desired state that reads
// as ours, the connect engine's records. A bare `state` or `models` folder, or a file that merely
// bears one of our names, says nothing (other programs keep those names, and an earlier refused run
// may have left `state/connect`).
bool holds_our_files(const fs::path& root) {
  struct Mark {
    const char* path;
    fs::file_type type;
  };
  static constexpr Mark kMarks[] = {
      {"tessaryn", fs::file_type::regular},
      {"bin/tessaryn", fs::file_type::regular},
      {"state/command-on-path", fs::file_type::regular},
      {"state/tessaryn.sock", fs::file_type::socket},
  };
  for (const Mark& mark : kMarks) {
    std::error_code ec;
    if (fs::symlink_status(root / mark.path, ec).type() == mark.type && !ec) return true;
  }
  for (const char* record : {"session.json", "state/desired.json"}) {
    std::error_code ec;
    if (fs::symlink_status(root / record, ec).type() == fs::file_type::regular &&
        reads_as_our_record(root, record))
      return true;
  }
  // A record of the connect engine (what it changed in an app, the app sessions, the invitations);
  // its lock files alone are no evidence.
  std::error_code ec;
  for (fs::directory_iterator it(root / "state" / "connect", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && it->symlink_status(ec).type() == fs::file_type::regular) return true;
  }
  return false;
}

// `name` is `known` or one of its siblings: a temporary of its write, a copy set aside.
bool named_after(std::string_view name, std::string_view known) {
  return name == known || (name.starts_with(known) && name.size() > known.size() && name[known.size()] == '.');
}

// The files the program keeps at the top of the data root.
bool our_top_file(std::string_view name) {
  return named_after(name, vc::kProgramName) || name.starts_with("tessaryn-staged") ||
         named_after(name, "session.json");
}

// The files the agent keeps in its `state` folder, by name; its `connect` folder is the connect
// engine's.
bool our_state_entry(std::string_view name, bool folder) {
  if (folder) return name == "connect";
  static constexpr std::string_view kNames[] = {"desired.json",
                                                "status.json",
                                                "analytics.json",
                                                "update.json",
                                                "update.pkg",
                                                "command-on-path",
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
                                                "refused-settings-list.json"};
  for (std::string_view known : kNames) {
    if (named_after(name, known)) return true;
  }
  return name.starts_with("tessaryn-vurn-");  // a downloaded update package
}

// The agent's and its engines' logs, with their rotated copies.
bool our_log_file(std::string_view name, bool folder) {
  return !folder && (name.ends_with(".log") || name.find(".log.") != std::string_view::npos);
}

bool our_program_file(std::string_view name, bool folder) { return !folder && name == vc::kProgramName; }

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
  Sweep(const fs::path& root, std::ostream& err, const Sleeper& sleep, std::set<fs::path> models = {})
      : root_(root), err_(err), sleep_(sleep), named_models_(std::move(models)) {}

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

  // The whole root, each of its folders by its own rule.
  bool root(const fs::path& folder) {
    for (const auto& [entry, is_folder] : entries(folder)) {
      const std::string name = entry.filename().native();
      if (!is_folder) {
        if (our_top_file(name))
          remove(entry);
        else
          keep(entry);
      } else if (name == "state") {
        by_name(entry, our_state_entry);
      } else if (name == "logs") {
        by_name(entry, our_log_file);
      } else if (name == "models") {
        models(entry);
      } else if (name == "engines") {
        engines(entry);
      } else if (name == "bin" || name == "previous") {
        by_name(entry, our_program_file);
      } else {
        keep(entry);
      }
    }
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
  void keep(const fs::path& path) { kept_.push_back(path.lexically_relative(root_).string()); }
  static bool drop_if_empty(const fs::path& dir) { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; }

  fs::path root_;
  std::ostream& err_;
  const Sleeper& sleep_;
  std::set<fs::path> named_models_;
  std::vector<std::string> kept_;
  bool removed_ = false;
  bool failed_ = false;
};

}  // namespace

Result<void, CoreError> check_data_root(const fs::path& root, const vc::UserDirs& dirs) {
  std::error_code ec;
  const fs::file_status status = fs::status(root, ec);
  if (status.type() == fs::file_type::not_found) {
    return vc::fail(CoreError::other(fmt::format("nothing to remove: {} doesn't exist", root.string())));
  }
  const fs::path r = comparable(root);
  const bool ours = !ec && status.type() == fs::file_type::directory && r != r.root_path() &&
                    !(dirs.home && holds(r, comparable(*dirs.home))) && holds_our_files(root);
  if (!ours) {
    return vc::fail(
        CoreError::other(fmt::format("not removing {}: it isn't a Tessaryn Vurn data folder", root.string())));
  }
  return {};
}

bool remove_data_root(const fs::path& root, std::ostream& err, const Sleeper& sleep) {
  std::error_code ec;
  const bool linked = fs::is_symlink(root, ec);
  const fs::path folder = linked ? comparable(root) : root;
  Sweep sweep(folder, err, sleep, desired_model_files(folder));
  const bool gone = sweep.root(folder);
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
                            std::ostream& err, const Sleeper& sleep) {
  (void)vc::platform::command_path::remove_command_from_path(dirs, root);
  const bool whole = remove_data_root(root, err, sleep);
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
  return whole;
}

}  // namespace tessaryn
