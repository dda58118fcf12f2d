#include "app/src/ui/mapped_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <sstream>
#include <vector>

namespace tessaryn::ui {

namespace {

#ifndef MADV_PAGEOUT
constexpr int MADV_PAGEOUT = 21;
#endif

struct Mapping {
  char* start = nullptr;
  std::uintptr_t size = 0;
  bool writable = false;
  std::string file;  // empty for memory of no file
};

// This process's mappings, from /proc/self/maps.
std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // start-end perms offset device inode [file]
    std::istringstream fields(line);
    std::string range, perms, skip;
    fields >> range >> perms >> skip >> skip >> skip;
    Mapping m;
    m.writable = perms.find('w') != std::string::npos;
    std::getline(fields >> std::ws, m.file);
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    std::uintptr_t start = 0, end = 0;
    try {
      start = std::stoull(range.substr(0, dash), nullptr, 16);
      end = std::stoull(range.substr(dash + 1), nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (end <= start) continue;
    // The address of memory the kernel says this process maps, given as text.
    m.start = reinterpret_cast<char*>(start);  // NOLINT(performance-no-int-to-ptr)
    m.size = end - start;
    if (!m.file.starts_with('/')) m.file.clear();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::set<std::string> mapped_files() {
  std::set<std::string> files;
  for (const Mapping& m : mappings()) {
    if (!m.file.empty()) files.insert(m.file);
  }
  return files;
}

namespace {

// In a mapping that can't be written, a present page is the file's, read again on the next touch,
// or a copy of the process's own (relocated data), which stays, as does one in swap (a copy of its
// own too: dropping it would read the file's bytes back in its place): the file's leave the process.
void leave_file_pages(int pagemap, std::uintptr_t page, const Mapping& m, std::vector<std::uint64_t>& entries) {
  const std::size_t pages = m.size / page;
  entries.assign(pages, 0);
  const auto bytes = static_cast<ssize_t>(pages * sizeof(std::uint64_t));
  // One entry of 8 bytes a page, at the page's number.
  const auto at = static_cast<off_t>(std::bit_cast<std::uintptr_t>(m.start) / page * sizeof(std::uint64_t));
  if (::pread(pagemap, entries.data(), bytes, at) != bytes) return;
  constexpr std::uint64_t kPresent = 1ULL << 63, kSwapped = 1ULL << 62, kFilePage = 1ULL << 61;
  std::size_t run = 0;  // the first page of the run of the file's pages
  for (std::size_t i = 0; i <= pages; ++i) {
    const bool own_copy =
        i < pages && (((entries[i] & kPresent) && !(entries[i] & kFilePage)) || (entries[i] & kSwapped));
    if (i < pages && !own_copy) continue;
    if (i > run) (void)::madvise(m.start + run * page, (i - run) * page, MADV_DONTNEED);
    run = i + 1;
  }
}

}  // namespace

std::uintptr_t hand_back_files_mapped_since(const std::set<std::string>& before) {
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uintptr_t asked = 0;
  std::vector<std::uint64_t> entries;
  for (const Mapping& m : mappings()) {
    if (m.file.empty() || before.contains(m.file)) continue;
    // Where another process maps them too (a web process ending, the display server's GL
    // driver), they stay in the system's cache and leave this process. Before the reclaim below,
    // which may put the process's own copies in swap.
    if (!m.writable && pagemap >= 0) leave_file_pages(pagemap, page, m, entries);
    // Reclaimed where only this process maps them.
    if (::madvise(m.start, m.size, MADV_PAGEOUT) == 0) asked += m.size;
  }
  if (pagemap >= 0) ::close(pagemap);
  return asked;
}

}  // namespace tessaryn::ui
