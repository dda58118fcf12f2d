#include "core/connect/other_agent.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/connect/app_text.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/files.hpp"
#include "core/connect/records.hpp"
#include "core/foundation/host.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

// The port an address names ("http://127.0.0.1:8100/v1" gives 8100); none without one.
std::optional<std::uint16_t> port_of(std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find('/'));
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(']', colon) != std::string_view::npos) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return port;
}

bool same_agent(std::string_view theirs, std::string_view ours) {
  const auto a = port_of(theirs);
  const auto b = port_of(ours);
  if (a && b) return *a == *b;
  return theirs == ours;
}

// Whether the file may hold `word` or a backslash: false only when it was read through and holds
// neither.
bool may_name(const fs::path& path, std::string_view word) {
  bool found = false;
  std::string tail;  // the last bytes of the piece before, where the word may begin
  const bool read = read_file_in_pieces(path, [&](std::string_view piece) {
    if (piece.find('\\') != std::string_view::npos) {
      found = true;
      return false;
    }
    const std::size_t keep = word.size() - 1;
    std::string edge = tail;
    edge.append(piece.substr(0, std::min(piece.size(), keep)));
    if (edge.find(word) != std::string::npos || piece.find(word) != std::string_view::npos) {
      found = true;
      return false;
    }
    if (piece.size() >= keep)
      tail.assign(piece.substr(piece.size() - keep));
    else
      tail = edge.substr(edge.size() - std::min(edge.size(), keep));
    return true;
  });
  return !read || found;
}

// The address the file's own entry for an agent of ours names when it isn't `ours`: none when the
// file is this folder's own connection, when there is no such entry, or when it names `ours`.
std::optional<std::string> entry_elsewhere(const ConfigReading& app, const fs::path& connect_dir,
                                           const fs::path& path, std::string_view ours) {
  std::error_code ec;
  // The file is this folder's own connection: its record knows what the person had.
  if (fs::exists(record_file_path(connect_dir, app.id(), path), ec)) return std::nullopt;
  // A file that holds neither the entry's word nor a backslash (which may spell it in a quoted
  // key) names no entry of ours: it is looked through a piece at a time, not held whole.
  if (const std::string_view word = app.agent_entry_word(); !word.empty() && !may_name(path, word))
    return std::nullopt;
  auto text = read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  auto doc = parse_config_doc(std::string_view(**text), path);
  if (!doc) return std::nullopt;
  auto theirs = app.agent_address(*doc);
  if (!theirs || same_agent(*theirs, ours)) return std::nullopt;
  return theirs;
}

CoreError another_agents_file(const ConfigReading& app, const fs::path& path, const std::string& theirs,
                              const std::optional<fs::path>& home) {
  return CoreError::app_change(
      "config_changed",
      app_text(
          "{} already points {} at another {}, at {}, which keeps its data in another folder; disconnect {} "
          "from that one first (`disconnect {}` with `--root` naming its data folder), then connect again",
          {display_path(path, home), app.display_name(), "Tessaryn Vurn", theirs, app.display_name(), app.id()}));
}

// Whether the address names this computer's loopback interface.
bool loopback_address(std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find('/'));
  for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"})
    if (address.starts_with(host)) return true;
  return false;
}

}  // namespace

Result<void, CoreError> refuse_another_agents_file(const ConfigReading& app, const fs::path& connect_dir,
                                                   const fs::path& path, std::string_view ours,
                                                   const std::optional<fs::path>& home) {
  const auto theirs = entry_elsewhere(app, connect_dir, path, ours);
  if (!theirs) return {};
  return fail(another_agents_file(app, path, *theirs, home));
}

Result<void, CoreError> refuse_an_entry_not_ours(const ConfigReading& app, const fs::path& connect_dir,
                                                 const fs::path& path, std::string_view ours,
                                                 const std::optional<fs::path>& home, const OtherAgents& others,
                                                 bool replace) {
  const auto theirs = entry_elsewhere(app, connect_dir, path, ours);
  if (!theirs) return {};
  std::error_code ec;
  for (const auto& root : others.roots) {
    const fs::path dir = connect_state_dir(root);
    if (fs::equivalent(dir, connect_dir, ec)) continue;
    if (fs::exists(record_file_path(dir, app.id(), path), ec))
      return fail(another_agents_file(app, path, *theirs, home));
  }
  if (others.answer_at && loopback_address(*theirs) && others.answer_at(*theirs))
    return fail(another_agents_file(app, path, *theirs, home));
  if (replace) return {};
  return fail(CoreError::app_change(
      "config_changed",
      app_text("{} has an entry of your own named `{}`, which points {} at {}: it isn't this {}'s. Rename that "
               "entry to keep it beside this {}'s and connect again, or let connect replace it with `connect {} "
               "--replace` (`disconnect {}` puts it back)",
               {display_path(path, home), app.agent_entry_word(), app.display_name(), *theirs, "Tessaryn Vurn",
                "Tessaryn Vurn", app.id(), app.id()})));
}

}  // namespace vurn_core::connect
