// Handing back the pages of files mapped since a reading: a library's file pages leave the
// process, whether another process maps them too or not, while what the process wrote into its
// mappings (a library's relocated data, then made read-only, and writable data) stays, and files
// mapped before the reading are left alone.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/src/ui/mapped_memory.hpp"
#include "tests/support/files.hpp"

namespace tessaryn::ui {
namespace {

constexpr std::size_t kPages = 64;

// The kB of this process's memory at `at` (a mapping's start), from its smaps.
long rss_kib(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream start;
  start << std::hex << reinterpret_cast<std::uintptr_t>(at) << '-';
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') < line.find(' ') && line.find(' ') != std::string::npos) in = line.starts_with(start.str());
    if (in && line.starts_with("Rss:")) return std::stol(line.substr(4));
  }
  return -1;
}

struct Mapped {
  char* bytes = nullptr;
  std::size_t size = 0;
  Mapped(const std::filesystem::path& file, int prot) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    size = kPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    bytes = static_cast<char*>(::mmap(nullptr, size, prot, MAP_PRIVATE, fd, 0));
    ::close(fd);
  }
  ~Mapped() { ::munmap(bytes, size); }
  long touch() const {
    long sum = 0;
    for (std::size_t i = 0; i < size; i += 4096) sum += static_cast<volatile char*>(bytes)[i];
    return sum;
  }
};

TEST(MappedMemory, TheFilesPagesLeaveWhatTheProcessWroteStays) {
  vurn_test::TempDir dir;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string content;
  for (std::size_t i = 0; i < kPages; ++i) content.append(page, static_cast<char>('a' + i % 26));
  for (const char* name : {"old.so", "library.so", "shared.so", "data.so"})
    vurn_test::put(dir.path() / name, content);

  Mapped old(dir.path() / "old.so", PROT_READ);
  old.touch();
  const auto before = mapped_files();

  // A library's relocated data: written, then made read-only.
  Mapped library(dir.path() / "library.so", PROT_READ | PROT_WRITE);
  std::memcpy(library.bytes + 3 * page, "relocated", 9);
  ASSERT_EQ(::mprotect(library.bytes, library.size, PROT_READ), 0);
  library.touch();
  // One whose pages another process maps too, as a web process or the display server does.
  Mapped shared(dir.path() / "shared.so", PROT_READ);
  shared.touch();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    Mapped theirs(dir.path() / "shared.so", PROT_READ);
    theirs.touch();
    char c = 0;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Writable data with a page written.
  Mapped data(dir.path() / "data.so", PROT_READ | PROT_WRITE);
  data.touch();
  std::memcpy(data.bytes + 5 * page, "written", 7);
  const long whole = static_cast<long>(kPages * page / 1024);
  ASSERT_EQ(rss_kib(shared.bytes), whole);
  ASSERT_EQ(rss_kib(old.bytes), whole);

  EXPECT_GT(hand_back_files_mapped_since(before), 3 * kPages * page - 1);
  const long one_page = static_cast<long>(page / 1024);
  EXPECT_EQ(rss_kib(library.bytes), one_page) << "only the process's own copy stays";
  EXPECT_EQ(rss_kib(shared.bytes), 0);
  EXPECT_GE(rss_kib(data.bytes), one_page);
  EXPECT_EQ(rss_kib(old.bytes), whole) << "a file mapped before was handed back";
  (void)!::write(done[1], &c, 1);
  ::waitpid(other, nullptr, 0);

  // Read again: the file's bytes, and what the process wrote.
  EXPECT_EQ(std::string(library.bytes + 3 * page, 9), "relocated");
  EXPECT_EQ(library.bytes[4 * page], 'e');
  EXPECT_EQ(shared.bytes[7 * page], 'h');
  EXPECT_EQ(std::string(data.bytes + 5 * page, 7), "written");
  EXPECT_EQ(data.bytes[6 * page], 'g');
}

}  // namespace
}  // namespace tessaryn::ui
