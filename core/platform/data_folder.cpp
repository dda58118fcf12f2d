#include "core/platform/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/foundation/atomic.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/json/json.hpp"
#include "core/state/desired.hpp"
#include "core/state/files.hpp"
#include "core/state/session.hpp"

namespace vurn_core::platform::data_folder {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::platform";

// The record's text: "<size> <sha256>\n".
std::string record_text(std::uint64_t size, std::string_view digest) {
  return fmt::format("{} {}\n", size, digest);
}

// Size and digest of a regular file read through a descriptor that follows no link; none for
// anything else or any failure.
std::optional<std::string> digest_of_regular_file(const fs::path& file, std::uint64_t expected_size) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == expected_size) {
    Sha256 sha;
    std::string buffer(1 << 16, '\0');
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) out = record_text(total, sha.finish_hex());
        break;
      }
      total += static_cast<std::uint64_t>(n);
      sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  ::close(fd);
  return out;
}

// The size the record names; none when it doesn't read as one.
std::optional<std::uint64_t> recorded_size(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 20) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : text.substr(0, space)) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return size;
}

// Whether the file reads as the agent's record of that name: a session, or a desired state as the
// agent writes it (an object with its pipelines).
bool reads_as_our_record(const fs::path& root, std::string_view file) {
  auto text = state::files::read_all(root / file);
  if (!text) return false;
  if (file == "session.json") return state::session::parse_session(*text).has_value();
  auto doc = json::parse(*text);
  return doc && doc->is_object() && doc->find("pipelines") && state::desired::parse_desired_state(*text);
}

bool is_of_type(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == type && !ec;
}

}  // namespace

fs::path installed_program_record_path(const fs::path& root) { return state_dir(root) / "installed-program"; }

Result<void, CoreError> record_installed_program(const fs::path& root) {
  struct stat st {};
  const fs::path program = root_binary_path(root);
  if (::lstat(program.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
  auto text = digest_of_regular_file(program, static_cast<std::uint64_t>(st.st_size));
  if (!text)
    return fail(CoreError::other(fmt::format("{} isn't a program file that can be read", program.string())));
  // What a write cut before its rename left goes first.
  (void)sweep_stale_temp_siblings_of(installed_program_record_path(root));
  return write_file_atomic(installed_program_record_path(root), *text, false);
}

void record_running_installed_program(const fs::path& root, const fs::path& running) {
  std::error_code ec;
  if (fs::symlink_status(installed_program_record_path(root), ec).type() != fs::file_type::not_found) return;
  if (running.empty()) return;
  const fs::path canonical_running = fs::canonical(running, ec);
  if (ec) return;
  const fs::path installed = fs::canonical(root_binary_path(root), ec);
  if (ec || installed != canonical_running) return;
  if (auto recorded = record_installed_program(root); !recorded) {
    LOG_DEBUG(kTarget, "installed program not recorded", {"error", recorded.error()});
  }
}

bool is_installed_program(const fs::path& root) {
  auto record = state::files::read_all(installed_program_record_path(root));
  if (!record) return false;
  const auto size = recorded_size(*record);
  if (!size) return false;
  const auto found = digest_of_regular_file(root_binary_path(root), *size);
  return found && *found == *record;
}

bool holds_our_files(const fs::path& root) {
  if (is_of_type(root / "state" / "command-on-path", fs::file_type::regular) ||
      is_of_type(control_socket_path(root), fs::file_type::socket)) {
    return true;
  }
  for (const char* record : {"session.json", "state/desired.json"}) {
    if (is_of_type(root / record, fs::file_type::regular) && reads_as_our_record(root, record)) return true;
  }
  // A record of the connect engine (what it changed in an app, the app sessions, the invitations);
  // its lock files alone are no evidence.
  std::error_code ec;
  for (fs::directory_iterator it(root / "state" / "connect", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && it->symlink_status(ec).type() == fs::file_type::regular) return true;
  }
  // Last, as it reads the whole program: the installed program by its record.
  return is_installed_program(root);
}

}  // namespace vurn_core::platform::data_folder
