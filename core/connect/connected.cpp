#include "core/connect/connected.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/connect/apply.hpp"
#include "core/connect/apps.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/files.hpp"
#include "core/foundation/host.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

// Whether every key the agent set still holds what it wrote there (the keys a disconnect puts
// back whatever they hold aside).
bool agent_keys_intact(const Record& record, const ConfigDoc& written, const ConfigDoc& current) {
  const auto always = always_restored_keys(record.tool);
  for (const auto& key : record.keys) {
    if (std::find(always.begin(), always.end(), key) != always.end()) continue;
    const auto path = key_path_of(key);
    if (current.value_at(path) != written.value_at(path)) return false;
  }
  return true;
}

// The written text as the list reads it. A TOML file is read only at the agent's keys: what the
// list shows of it is what the agent set, and the rest of a large file stays text.
json::Value written_document(const ConfigDoc& doc, const Record& record) {
  if (const json::Value* whole = doc.json()) return *whole;
  json::Value out = json::Value::object();
  for (const auto& key : record.keys) {
    const auto path = key_path_of(key);
    auto value = doc.value_at(path);
    if (!value) continue;
    json::Value* at = &out;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      json::Value* next = at->find(path[i]);
      if (!next || !next->is_object()) next = &at->set(path[i], json::Value::object());
      at = next;
    }
    at->set(path.back(), std::move(*value));
  }
  return out;
}

}  // namespace

std::string_view app_state_word(AppState state) noexcept {
  switch (state) {
    case AppState::Connected: return "connected";
    case AppState::Edited: return "edited";
    case AppState::Missing: return "missing";
    case AppState::Unreadable: return "unreadable";
  }
  return "connected";
}

const json::Value& ConnectedApp::written() const {
  if (!written_) {
    auto doc = parse_config_doc(std::string_view(record.written), path);
    written_ = doc ? written_document(*doc, record) : json::Value::object();
  }
  return *written_;
}

bool is_record_file_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") return false;
  for (auto store : kStoreFiles) {
    if (name == store) return false;
  }
  return true;
}

Result<std::vector<ConnectedApp>, CoreError> list_connected_apps(const fs::path& connect_dir) {
  std::vector<ConnectedApp> apps;
  std::error_code ec;
  fs::directory_iterator it(connect_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return apps;
    return fail(CoreError::io(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(CoreError::io(ec));
    const std::string name = it->path().filename().string();
    if (!is_record_file_name(name)) continue;
    std::optional<std::string> original_kept;
    auto record = read_record_naming_original(it->path(), original_kept);
    if (!record) continue;
    ConnectedApp app;
    app.original_kept = std::move(original_kept);
    app.tool = record->tool;
    app.path = record->path;
    auto text = read_file_if_exists(app.path);
    if (!text) {
      app.state = AppState::Unreadable;
    } else if (!*text) {
      app.state = AppState::Missing;
    } else if (**text == record->written) {
      app.state = AppState::Connected;
      app.keys_intact = true;
    } else {
      auto written = parse_config_doc(std::string_view(record->written), app.path);
      auto current = parse_config_doc(std::string_view(**text), app.path);
      app.keys_intact = current && written && agent_keys_intact(*record, *written, *current);
      const AppDescriptor* d = descriptor_for_app(app.tool);
      app.state = app.keys_intact && d && d->edits_by_keys ? AppState::Connected : AppState::Edited;
    }
    app.record = std::move(*record);
    apps.push_back(std::move(app));
  }
  std::sort(apps.begin(), apps.end(), [](const ConnectedApp& a, const ConnectedApp& b) {
    if (a.tool != b.tool) return a.tool < b.tool;
    return a.path < b.path;
  });
  return apps;
}

Result<std::optional<NamedRecord>, CoreError> first_record_of(const fs::path& connect_dir, std::string_view tool) {
  std::optional<NamedRecord> first;
  std::error_code ec;
  fs::directory_iterator it(connect_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return first;
    return fail(CoreError::io(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(CoreError::io(ec));
    if (!is_record_file_name(it->path().filename().string())) continue;
    auto text = read_text_if_readable(it->path());
    if (!text) continue;
    NamedRecord named;
    auto record = parse_record_naming_texts(*text, connect_dir, named.kept);
    // As the list reads it: a text gone while a change replaced the file is named no more.
    if (!record) {
      auto again = read_text_if_readable(it->path());
      if (!again || *again == *text) continue;
      record = parse_record_naming_texts(*again, connect_dir, named.kept);
      if (!record) continue;
    }
    if (record->tool != tool || (first && !(fs::path(record->path) < first->record.path))) continue;
    named.record = std::move(*record);
    first = std::move(named);
  }
  return first;
}

bool claude_app_connected(const fs::path& connect_dir) {
  auto apps = list_connected_apps(connect_dir);
  if (!apps) return false;
  return std::any_of(apps->begin(), apps->end(), [](const ConnectedApp& a) {
    const AppDescriptor* d = descriptor_for_app(a.tool);
    return a.keys_intact && d && d->needs_claude_gateway;
  });
}

ClaudeConnectedCheck::Stamp ClaudeConnectedCheck::stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Stamp{};
  constexpr std::int64_t kNs = 1000000000;
  return Stamp{true,
               static_cast<std::uint64_t>(st.st_dev),
               static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

bool ClaudeConnectedCheck::ask(const fs::path& connect_dir, bool folder_changed) {
  const bool same = connected_ && !folder_changed && std::all_of(files_.begin(), files_.end(), [](const auto& f) {
                      return stamp_of(f.first) == f.second;
                    });
  if (same) return *connected_;
  files_.clear();
  connected_.reset();
  // The files are stamped before the read that judges them: one written meanwhile differs from
  // its stamp at the next ask and is read again.
  auto named = list_connected_apps(connect_dir);
  if (!named) return false;
  std::vector<std::pair<fs::path, Stamp>> files;
  for (const auto& a : *named) files.emplace_back(a.path, stamp_of(a.path));
  auto apps = list_connected_apps(connect_dir);
  if (!apps) return false;
  const bool connected = std::any_of(apps->begin(), apps->end(), [](const ConnectedApp& a) {
    const AppDescriptor* d = descriptor_for_app(a.tool);
    return a.keys_intact && d && d->needs_claude_gateway;
  });
  const bool same_files = std::equal(files.begin(), files.end(), apps->begin(), apps->end(),
                                     [](const auto& f, const ConnectedApp& a) { return f.first == a.path; });
  if (same_files) {
    files_ = std::move(files);
    connected_ = connected;
  }
  return connected;
}

}  // namespace vurn_core::connect
