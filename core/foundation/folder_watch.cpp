#include "core/foundation/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vurn_core {

namespace {

// What a writer does to a folder's entries; opening, reading and closing (a lock taken) are left
// out, so that the passes that only look don't wake each other.
constexpr std::uint32_t kEntryChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool lock_file_name(std::string_view name) {
  constexpr std::string_view suffix = ".lock";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

FolderWatch::FolderWatch(std::filesystem::path folder) : folder_(std::move(folder)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::drop_watch() {
  if (wd_ >= 0) (void)::inotify_rm_watch(fd_, wd_);
  wd_ = -1;
}

FolderWatch::Look FolderWatch::look() {
  if (fd_ < 0) return Look::Changed;
  bool changed = !asked_;
  asked_ = true;
  // Notices first, then the watch: a folder replaced while we read is watched anew below.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->wd != wd_) {
        changed = true;  // a notice of a watch given up already: the folder was replaced
        continue;
      }
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
        // The folder went, or notices were lost: whatever is there now is watched anew.
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) drop_watch();
        if (event->mask & IN_IGNORED) wd_ = -1;
        changed = true;
        continue;
      }
      const std::string_view name =
          event->len > 0 ? std::string_view(event->name, ::strnlen(event->name, event->len)) : std::string_view{};
      if (!lock_file_name(name)) changed = true;
    }
  }
  if (wd_ < 0) {
    wd_ = ::inotify_add_watch(fd_, folder_.c_str(), kEntryChanges | IN_ONLYDIR);
    if (wd_ < 0) {
      if (errno != ENOENT && errno != ENOTDIR) return Look::Changed;  // no watch: look every time
      return Look::Missing;
    }
    // A folder seen for the first time (or again): what it holds is not known yet.
    return Look::Changed;
  }
  return changed ? Look::Changed : Look::Unchanged;
}

}  // namespace vurn_core
