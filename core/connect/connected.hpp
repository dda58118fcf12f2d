#pragma once

// The connected apps: which configuration files the agent changed (one record each in the connect
// folder) and whether each still is as the agent left it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connect/records.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"

namespace vurn_core::connect {

enum class AppState : std::uint8_t { Connected = 0, Edited = 1, Missing = 2, Unreadable = 3 };
// "connected", "edited", "missing", "unreadable".
std::string_view app_state_word(AppState state) noexcept;

struct ConnectedApp {
  std::string tool;
  std::filesystem::path path;
  Record record;
  AppState state = AppState::Connected;
  bool keys_intact = false;  // the file is as written, or every key of the agent's holds its value
  // The digest of the file's text before the first change when the record keeps it apart: the
  // list leaves that text unread, and `record.original` then holds an empty text.
  std::optional<std::string> original_kept;

  // The record's written text as a document, read when first asked for: a list that shows only
  // the apps' states never reads a large file, and of a TOML file only the keys the agent set are
  // read (its tables as objects). A text that does not parse gives an empty object.
  const json::Value& written() const;

 private:
  mutable std::optional<json::Value> written_;
};

// Whether a name in the connect folder is a record's: valid UTF-8, ".json" with a stem, and none
// of the store files.
bool is_record_file_name(std::string_view name);

// Every record of the folder, sorted by app and then path (component by component). A missing
// folder lists nothing; a folder that cannot be listed is an error. A record that cannot be read
// or parsed is left out (it stays on disk). A text the record keeps apart of the file before its
// first change is named, not read (ConnectedApp::original_kept).
Result<std::vector<ConnectedApp>, CoreError> list_connected_apps(const std::filesystem::path& connect_dir);

// The first record of an app in list_connected_apps's order, read as parse_record_naming_texts
// reads it, with the digests of the texts it keeps apart; none when the app has none.
struct NamedRecord {
  Record record;
  KeptDigests kept;
};
Result<std::optional<NamedRecord>, CoreError> first_record_of(const std::filesystem::path& connect_dir,
                                                              std::string_view tool);

// Whether an app that uses the Claude gateway has a file whose keys the agent wrote are intact; a
// failure to list counts as no.
bool claude_app_connected(const std::filesystem::path& connect_dir);

// claude_app_connected as the agent asks it every round: the records and the app files they name
// are read again only when the connect folder may have changed (`folder_changed`, from its watch)
// or one of those files is not as it was (its inode, size, modification or change time), so an
// agent whose apps are left alone reads none of their files.
class ClaudeConnectedCheck {
 public:
  bool ask(const std::filesystem::path& connect_dir, bool folder_changed);

 private:
  struct Stamp {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static Stamp stamp_of(const std::filesystem::path& path);

  std::optional<bool> connected_;
  std::vector<std::pair<std::filesystem::path, Stamp>> files_;
};

}  // namespace vurn_core::connect
