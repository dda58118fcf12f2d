#pragma once

// A small tmpfs at a folder of the test's, filled to its last byte when asked, unmounted again at
// the end: a disk with no room left. Mounting needs root; `mounted` is false otherwise.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vurn_test {

struct FullDisk {
  std::filesystem::path at;
  bool mounted = false;
  explicit FullDisk(std::filesystem::path where, const std::string& size = "256k") : at(std::move(where)) {
    std::filesystem::create_directories(at);
    mounted =
        ::geteuid() == 0 &&
        std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + at.string() + "' 2>/dev/null").c_str()) == 0;
  }
  void fill() const {
    const int fd = ::open((at / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk() {
    if (mounted) (void)std::system(("umount -l '" + at.string() + "'").c_str());
  }
};

}  // namespace vurn_test
