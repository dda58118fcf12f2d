#include "core/telemetry/log_trim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::telemetry::health {

namespace {

constexpr std::string_view kTarget = "vurn_core::telemetry::health";

struct Entry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool log = false;
  bool rotated = false;
};

bool ends_with(std::string_view s, std::string_view tail) noexcept {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  int close() noexcept {
    int r = 0;
    if (fd_ >= 0) r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

bool fail(const std::filesystem::path& file, int err) {
  const auto error = CoreError::io_errno(err);
  LOG_DEBUG(kTarget, "log trim failed", {"path", file}, {"error", error});
  return false;
}

bool file_size(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace

bool is_log_file_name(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "log";
}

bool trim_log_file(const std::filesystem::path& file, std::uint64_t& recorded_size) {
  std::uint64_t size = 0;
  Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.ok()) return fail(file, errno);
  if (!file_size(fd.get(), size)) return fail(file, errno);
  if (size <= kLogKeptTail) {
    recorded_size = size;
    return true;
  }

  // One buffer: the trim line, then the tail read behind it; the kept lines are moved up to
  // follow the trim line so that both go out in one append.
  const std::size_t head = kLogTrimLine.size();
  std::string buf(head + kLogKeptTail, '\0');
  std::memcpy(buf.data(), kLogTrimLine.data(), head);
  std::size_t got = 0;
  const auto from = static_cast<off_t>(size - kLogKeptTail);
  while (got < kLogKeptTail) {
    const ssize_t n = ::pread(fd.get(), buf.data() + head + got, kLogKeptTail - got, from + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view tail(buf.data() + head, got);
  if (const auto nl = tail.find('\n'); nl != std::string_view::npos) {
    const std::size_t drop = nl + 1;
    std::memmove(buf.data() + head, buf.data() + head + drop, got - drop);
    got -= drop;
  }
  buf.resize(head + got);

  while (::ftruncate(fd.get(), 0) != 0) {
    if (errno != EINTR) return fail(file, errno);
  }
  fd.close();

  Fd out(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!out.ok()) return fail(file, errno);
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(out.get(), buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (!file_size(out.get(), size)) return fail(file, errno);
  recorded_size = size;
  return true;
}

void run_log_trim(const std::filesystem::path& logs) {
  log::flush();  // lines still in memory belong before the cut
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(logs, ec);
  if (ec) return;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    Entry e;
    e.path = logs / it->path().filename();
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime_sec = st.st_mtim.tv_sec;
    e.mtime_nsec = st.st_mtim.tv_nsec;
    e.log = is_log_file_name(e.path.filename().native());
    e.rotated = ends_with(e.path.native(), ".log.1");
    entries.push_back(std::move(e));
  }

  for (auto& e : entries) {
    if (e.log && e.size > kLogFileLimit) trim_log_file(e.path, e.size);
  }

  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  if (total <= kLogFolderBudget) return;

  std::vector<Entry*> order;
  for (auto& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    return a->mtime_sec != b->mtime_sec ? a->mtime_sec < b->mtime_sec : a->mtime_nsec < b->mtime_nsec;
  });
  for (Entry* e : order) {
    if (!e->rotated) continue;
    if (total <= kLogFolderBudget) break;
    if (::unlink(e->path.c_str()) == 0) total -= e->size;
  }
  if (total <= kLogFolderBudget) return;

  order.clear();
  for (auto& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->size > b->size; });
  for (Entry* e : order) {
    if (!e->log) continue;
    if (total <= kLogFolderBudget) break;
    const std::uint64_t before = e->size;
    if (trim_log_file(e->path, e->size)) total -= std::min(total, before > e->size ? before - e->size : 0);
  }
}

}  // namespace vurn_core::telemetry::health
