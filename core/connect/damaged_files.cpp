// The connect folder's files that can't be read: which they are, what a person is told of one, and
// the mend of the records among them.

#include <algorithm>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/connect/files.hpp"
#include "core/connect/records.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

std::optional<std::string_view> file_extension(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> read_text_if_readable(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

namespace {

template <class T>
bool parses_as(const fs::path& path) {
  auto text = read_file_if_exists(path);
  const std::string content = text && *text ? std::move(**text) : std::string();
  if constexpr (std::is_same_v<T, Record>) return record_file_reads(content, path.parent_path());
  return parse_connect_file<T>(content, path.parent_path()).has_value();
}

bool is_store_file(std::string_view name) {
  return std::find(std::begin(kStoreFiles), std::end(kStoreFiles), name) != std::end(kStoreFiles);
}

}  // namespace

bool is_unreadable_journal_file(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "paused.damaged" || name == "pending.damaged") return true;
  // The lists themselves, before a writer or reader sets them aside: named as soon as they are damaged.
  if (name == "pending.json") return !parses_as<std::vector<Pending>>(path);
  if (name == "paused.json") return !parses_as<std::vector<Paused>>(path);
  const auto ext = file_extension(name);
  if (!ext) return false;
  if (*ext == "prepared") return !parses_as<Prepared>(path);
  if (*ext == "change") return !parses_as<ChangeJournal>(path);
  if (*ext == "json" && !is_store_file(name)) return !parses_as<Record>(path);
  return false;
}

std::vector<fs::path> list_damaged_connect_files(const fs::path& connect_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(connect_dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    if (is_unreadable_journal_file(entry.path())) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool mend_damaged_records(const fs::path& connect_dir) {
  bool mended = false;
  for (const fs::path& file : list_damaged_connect_files(connect_dir)) {
    if (file_extension(file.filename().native()) == std::optional<std::string_view>("json"))
      mended = mend_record_texts(file) || mended;
  }
  return mended;
}

std::string_view damaged_file_text(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "pending.damaged" || name == "pending.json") return "the list of waiting app changes can't be read";
  const auto ext = file_extension(name);
  if (ext == "json" && name != "paused.json") return "Vurn's record can't be read";
  if (ext == "change" || ext == "prepared") return "a change Vurn cut short can't be read";
  return "the list of apps to tick again when a model serves can't be read";
}

}  // namespace vurn_core::connect
