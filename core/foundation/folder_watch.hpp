#pragma once

// Whether anything in one folder may have changed since it was last asked, from the kernel's
// change notices (inotify), so that a pass over a folder that holds nothing to act on can be left
// out until some process writes to it. Asking costs one non-blocking read. When the system gives
// no watch (the per-user limit reached), every ask answers "changed": the caller looks each time,
// as it would without a watch.

#include <filesystem>

namespace vurn_core {

class FolderWatch {
 public:
  enum class Look {
    Unchanged,  // nothing was created, written, renamed or removed in it since the last ask
    Changed,    // look again: something may differ (always so on the first ask)
    Missing,    // the folder does not exist (nothing can be in it)
  };

  explicit FolderWatch(std::filesystem::path folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Reads the notices queued since the last ask. A folder made, removed or replaced after the
  // watch began is followed: the watch moves to the new folder and the answer is Changed. Lock
  // files (names ending ".lock") are passed over: taking a lock changes nothing in the folder.
  Look look();

 private:
  void drop_watch();

  std::filesystem::path folder_;
  int fd_ = -1;
  int wd_ = -1;
  bool asked_ = false;
};

}  // namespace vurn_core
