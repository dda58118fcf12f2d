#include "core/store/archive.hpp"
#include "core/foundation/archive_library.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vurn_core::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 32 * 1024;
constexpr std::size_t kSymlinkTargetLimit = 4096;
// As many links as the system follows in one path before it gives up (ELOOP).
constexpr int kLinkHops = 40;
// A mode field that cannot be read comes out of the tar reader as 0; a file nobody may read is
// of no use in an engine folder either, so both get this.
constexpr mode_t kUnreadableTarMode = 0644;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadHandle = std::unique_ptr<archive, ReadDeleter>;
using WriteHandle = std::unique_ptr<archive, WriteDeleter>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int f) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

CoreError errno_error(int err) { return CoreError::io(std::error_code(err, std::generic_category())); }

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string("unknown archive error");
}

CoreError archive_io_error(archive* a) {
  int err = archive_errno(a);
  if (err <= 0) err = EIO;
  return CoreError::io(std::error_code(err, std::generic_category()), archive_text(a));
}

// The entry's name as the archive spells it.
std::string entry_name(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  if (!p) p = archive_entry_pathname_utf8(e);
  return p ? std::string(p) : std::string();
}

// Splits a name on "/" (and "\" for zip names), dropping empty and "." components.
std::vector<std::string> components(std::string_view name, bool backslash_too) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  for (char c : name) {
    if (c == '/' || (backslash_too && c == '\\')) {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

bool is_absolute_name(std::string_view name, bool backslash_too) {
  if (name.empty()) return false;
  if (name[0] == '/') return true;
  if (backslash_too && name[0] == '\\') return true;
  // A drive letter ("C:") is as good as absolute for a zip made elsewhere.
  if (name.size() >= 2 && name[1] == ':') return true;
  return false;
}

// The entry's path made safe: relative, never climbing above the archive's root, no NUL.
// Returns the normalised components, or nothing when the name is unsafe.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name,
                                                            bool backslash_too) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_absolute_name(name, backslash_too)) return std::nullopt;
  std::vector<std::string> out;
  for (auto& c : components(name, backslash_too)) {
    if (c == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else {
      out.push_back(std::move(c));
    }
  }
  return out;
}

bool ordinary_name(std::string_view n) { return !n.empty() && n != "." && n != ".."; }

// The final component of a name as its own word, when it is an ordinary name.
std::optional<std::string> final_component(std::string_view name, bool backslash_too) {
  std::size_t end = name.size();
  // A trailing separator is not a component of its own.
  while (end > 0 && (name[end - 1] == '/' || (backslash_too && name[end - 1] == '\\'))) --end;
  std::size_t start = end;
  while (start > 0 && !(name[start - 1] == '/' || (backslash_too && name[start - 1] == '\\'))) --start;
  std::string last(name.substr(start, end - start));
  if (!ordinary_name(last)) return std::nullopt;
  return last;
}

// Invalid UTF-8 replaced, so the predicate always sees text.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    }
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

// What every unpack does first: opens the archive library, makes the destination folder and
// opens the archive into `fd`.
Result<void, CoreError> open_to_unpack(const fs::path& archive_path, const fs::path& dest, Fd& fd) {
  if (const auto& opened = open_archive_library(); !opened) return opened;
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(CoreError::io(ec));
  if (archive_path.native().find('\0') != std::string::npos) return fail(errno_error(EINVAL));
  int f = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return fail(errno_error(errno));
  fd.reset(f);
  return {};
}

// Creates or truncates `target` for writing without ever following a symbolic link there: a link
// in the way is removed first, so a write can never land outside the folder through it.
Result<int, CoreError> create_plain_file(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(target.c_str());
  int f = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (f < 0) return fail(errno_error(errno));
  return f;
}

Result<void, CoreError> write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) return fail(errno_error(EIO));
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// What one unpack may still write. Each entry is counted as its data arrives, by how far it takes
// the entry's length (the holes of a sparse entry count: they are file length all the same), never
// by the size the archive declares: a few hundred bytes of archive can declare gigabytes.
class UnpackBudget {
 public:
  explicit UnpackBudget(std::uint64_t limit) : limit_(limit) {}
  // Takes `bytes` from what is left; false when less is left.
  bool take(std::uint64_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
  }
  std::uint64_t left() const { return limit_ - used_; }
  std::string refusal() const {
    return "the archive unpacks to more than the " + std::to_string(limit_) + " bytes an engine build may take";
  }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

// Everything one unpack put on disk, so that a refused or failed unpack takes it all away again:
// the files and links it wrote (made, or written over) and the folders it made.
class CreatedPaths {
 public:
  // Notes what of `root`/`rel` does not exist yet (the folders on the way, the entry itself) and
  // the entry itself when it exists and is not a folder (it is written over).
  void note(const fs::path& root, const std::vector<std::string>& rel) {
    fs::path cur = root;
    for (std::size_t i = 0; i < rel.size(); ++i) {
      cur /= rel[i];
      struct stat st {};
      const bool last = i + 1 == rel.size();
      if (::lstat(cur.c_str(), &st) != 0) {
        paths_.push_back(cur);
      } else if (last && !S_ISDIR(st.st_mode)) {
        paths_.push_back(cur);
      }
    }
  }
  void note_file(const fs::path& p) { paths_.push_back(p); }
  // Removes them, the latest first; a folder made here holds only what came after it.
  void remove() {
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      std::error_code ec;
      fs::remove_all(*it, ec);
    }
    paths_.clear();
  }

 private:
  std::vector<fs::path> paths_;
};

// Reads the current entry's data blocks and hands each to `put` (offset, bytes, size), taking
// from the budget as the entry grows. Gives the entry's length. Data that does not check out (a
// wrong size or checksum, which the reader only warns about) fails the entry: an engine build
// with a damaged file in it is of no use. `refuse` makes the failure (the reader is null for a
// refusal of this code's own).
template <class Put>
Result<la_int64_t, CoreError> read_entry_data(archive* a, UnpackBudget& budget, CoreError (*refuse)(archive*, std::string),
                                              Put&& put) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t end = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(refuse(a, archive_text(a)));
    if (offset < 0) return fail(refuse(nullptr, "an entry's data lies before its start"));
    const la_int64_t block_end = offset + static_cast<la_int64_t>(size);
    if (block_end > end) {
      if (!budget.take(static_cast<std::uint64_t>(block_end - end))) return fail(refuse(nullptr, budget.refusal()));
      end = block_end;
    }
    auto w = put(offset, buf, size);
    if (!w) return fail(std::move(w).error());
  }
  return end;
}

CoreError flat_failure(archive* a, std::string text) { return a ? archive_io_error(a) : CoreError::other(std::move(text)); }

// Copies the current entry's bytes into fd.
Result<void, CoreError> copy_entry_data(archive* a, int fd, UnpackBudget& budget) {
  la_int64_t at = 0;
  auto length = read_entry_data(a, budget, flat_failure,
                                [&](la_int64_t offset, const void* buf, size_t size) -> Result<void, CoreError> {
                                  if (offset != at) {
                                    // A hole in a sparse entry: keep the offsets right.
                                    if (::lseek(fd, offset, SEEK_SET) < 0) return fail(errno_error(errno));
                                  }
                                  auto w = write_all(fd, buf, size);
                                  if (!w) return w;
                                  at = offset + static_cast<la_int64_t>(size);
                                  return {};
                                });
  if (!length) return fail(std::move(length).error());
  if (::ftruncate(fd, *length) != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size != *length) return fail(errno_error(errno));
  }
  return {};
}

// True for a zip archive that lists no entry at all (its end record says 0 entries), which the
// zip reader refuses to recognise.
bool empty_zip(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return false;
  std::size_t tail = static_cast<std::size_t>(std::min<off_t>(st.st_size, 22 + 65535));
  std::string buf(tail, '\0');
  if (::pread(fd, buf.data(), tail, st.st_size - static_cast<off_t>(tail)) != static_cast<ssize_t>(tail)) {
    return false;
  }
  auto pos = buf.rfind(std::string_view("PK\x05\x06", 4));
  if (pos == std::string::npos || pos + 22 > buf.size()) return false;
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(buf[at])) |
           (static_cast<unsigned>(static_cast<unsigned char>(buf[at + 1])) << 8);
  };
  return u16(pos + 8) == 0 && u16(pos + 10) == 0;
}

// The process's file mode creation mask, read without changing it (umask(2) can only be read by
// setting it, which races with other threads creating files).
mode_t process_umask() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

std::uint32_t le16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

bool read_at(int fd, std::uint64_t at, std::size_t len, std::string& out) {
  out.assign(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The Unix modes of a zip archive's entries, read from its central directory. The zip reader
// gives every entry a mode, inventing 0664 for entries made on systems without Unix modes; only
// an entry made on Unix with mode bits set has one of its own. Entries are kept in the order of
// their local headers, which is the order the seekable zip reader yields them.
class ZipModes {
 public:
  explicit ZipModes(int fd) { load(fd); }

  // The entry's own Unix mode (nothing when it has none), or the zip reader's mode when the
  // entry cannot be found in the directory.
  std::optional<mode_t> unix_mode(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    const char* utf8 = archive_entry_pathname_utf8(e);
    for (std::size_t i = next_; i < entries_.size(); ++i) {
      const std::string& n = entries_[i].name;
      if ((raw && n == raw) || (utf8 && n == utf8)) {
        next_ = i + 1;
        return entries_[i].mode;
      }
    }
    if (archive_entry_perm(e) != 0) return archive_entry_perm(e);
    return std::nullopt;
  }

 private:
  struct Entry {
    std::uint64_t offset;
    std::string name;
    std::optional<mode_t> mode;
  };

  void load(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22) return;
    auto size = static_cast<std::uint64_t>(st.st_size);
    std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
    std::string tail;
    if (!read_at(fd, size - tail_len, tail_len, tail)) return;
    auto pos = tail.rfind(std::string_view("PK\x05\x06", 4));
    if (pos == std::string::npos || pos + 22 > tail.size()) return;
    const auto* end = reinterpret_cast<const unsigned char*>(tail.data() + pos);
    std::uint64_t eocd_at = size - tail_len + pos;
    std::uint64_t count = le16(end + 10);
    std::uint64_t cd_size = le32(end + 12);
    std::uint64_t dir_end = eocd_at;
    if ((count == 0xFFFF || cd_size == 0xFFFFFFFF) && pos >= 20) {
      // Zip64: the locator just before the end record says where the larger record is.
      const auto* loc = end - 20;
      if (le32(loc) != 0x07064b50) return;
      std::string z;
      std::uint64_t z_at = le64(loc + 8);
      if (!read_at(fd, z_at, 56, z)) return;
      const auto* zp = reinterpret_cast<const unsigned char*>(z.data());
      if (le32(zp) != 0x06064b50) return;
      count = le64(zp + 32);
      cd_size = le64(zp + 40);
      dir_end = z_at;
    }
    // Measured back from the end record, so data before the archive (a self-extractor) does not
    // matter; the reader does the same.
    constexpr std::uint64_t kDirectoryLimit = 64u << 20;
    if (cd_size > dir_end || cd_size > kDirectoryLimit) return;
    std::string dir;
    if (!read_at(fd, dir_end - cd_size, static_cast<std::size_t>(cd_size), dir)) return;
    const auto* p = reinterpret_cast<const unsigned char*>(dir.data());
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count && at + 46 <= dir.size(); ++i) {
      const auto* h = p + at;
      if (le32(h) != 0x02014b50) break;
      std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
      if (at + 46 + name_len + extra_len + comment_len > dir.size()) break;
      Entry e;
      e.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
      e.offset = le32(h + 42);
      if (e.offset == 0xFFFFFFFF) e.offset = zip64_offset(h, h + 46 + name_len, extra_len);
      unsigned system = h[5];
      std::uint32_t unix_bits = le32(h + 38) >> 16;
      if (system == 3 && unix_bits != 0) e.mode = static_cast<mode_t>(unix_bits & 07777);
      entries_.push_back(std::move(e));
      at += 46 + name_len + extra_len + comment_len;
    }
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  }

  // The local header offset from the zip64 extra field, which lists only the fields whose
  // 32-bit slot is full, in a fixed order.
  static std::uint64_t zip64_offset(const unsigned char* header, const unsigned char* extra, std::size_t len) {
    std::size_t at = 0;
    while (at + 4 <= len) {
      std::uint32_t id = le16(extra + at), size = le16(extra + at + 2);
      if (at + 4 + size > len) break;
      if (id == 0x0001) {
        std::size_t skip = 0;
        if (le32(header + 24) == 0xFFFFFFFF) skip += 8;
        if (le32(header + 20) == 0xFFFFFFFF) skip += 8;
        if (skip + 8 <= size) return le64(extra + at + 4 + skip);
        break;
      }
      at += 4 + size;
    }
    return 0xFFFFFFFF;
  }

  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

ReadHandle new_zip_reader() {
  ReadHandle a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  return a;
}

// Checks the gzip magic: an uncompressed tar is not taken for a compressed one.
Result<void, CoreError> expect_gzip(int fd) {
  unsigned char magic[2] = {0, 0};
  ssize_t n = ::pread(fd, magic, 2, 0);
  if (n < 0) return fail(errno_error(errno));
  if (n < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return fail(CoreError::io(std::make_error_code(std::errc::invalid_argument), "invalid gzip header"));
  }
  return {};
}

Result<ReadHandle, CoreError> open_tar_gz_reader(int fd) {
  auto g = expect_gzip(fd);
  if (!g) return fail(std::move(g).error());
  ReadHandle a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) return fail(archive_io_error(a.get()));
  return a;
}

// --- flattening ------------------------------------------------------------------------------

Result<void, CoreError> write_regular(archive* a, const fs::path& target, std::optional<mode_t> mode,
                                      UnpackBudget& budget, CreatedPaths& created) {
  auto f = create_plain_file(target);
  if (!f) return fail(std::move(f).error());
  created.note_file(target);
  Fd fd(*f);
  auto c = copy_entry_data(a, fd.get(), budget);
  if (!c) return c;
  if (mode && ::fchmod(fd.get(), *mode & 0777) != 0) return fail(errno_error(errno));
  if (::close(fd.release()) != 0) return fail(errno_error(errno));
  return {};
}

Result<void, CoreError> flat_zip(int fd, const fs::path& dest, const std::function<bool(std::string_view)>& accept,
                                 UnpackBudget& budget, CreatedPaths& created) {
  ReadHandle a = new_zip_reader();
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) {
    if (empty_zip(fd)) return {};
    return fail(CoreError::other("zip open: " + archive_text(a.get())));
  }
  ZipModes modes(fd);
  bool first = true;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (first && empty_zip(fd)) break;
      return fail(CoreError::other((first ? "zip open: " : "zip entry: ") + archive_text(a.get())));
    }
    first = false;
    std::optional<mode_t> mode = modes.unix_mode(e);
    std::string name = entry_name(e);
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR || type == AE_IFLNK) continue;
    auto safe = enclosed_components(name, true);
    if (!safe || safe->empty()) continue;
    const std::string& last = safe->back();
    if (!ordinary_name(last)) continue;
    std::string file_name = lossy_utf8(last);
    if (!accept(file_name)) continue;
    // Without a Unix mode of its own the file keeps the 0666-before-umask it was created with.
    auto w = write_regular(a.get(), dest / file_name, mode, budget, created);
    if (!w) return w;
  }
  return {};
}

Result<void, CoreError> flat_tar(int fd, const fs::path& dest, const std::function<bool(std::string_view)>& accept,
                                 UnpackBudget& budget, CreatedPaths& created) {
  auto opened = open_tar_gz_reader(fd);
  if (!opened) return fail(std::move(opened).error());
  archive* a = opened->get();
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_io_error(a));
    auto last = final_component(entry_name(e), false);
    if (!last) continue;
    std::string file_name = lossy_utf8(*last);
    if (!accept(file_name)) continue;
    fs::path target = dest / file_name;
    const char* hard = archive_entry_hardlink(e);
    mode_t type = archive_entry_filetype(e);
    if (hard || type == AE_IFLNK) {
      const char* link = hard ? hard : archive_entry_symlink(e);
      if (!link || !*link) continue;
      auto bare = final_component(link, false);
      if (!bare) continue;
      ::unlink(target.c_str());
      if (::symlink(bare->c_str(), target.c_str()) != 0) return fail(errno_error(errno));
      created.note_file(target);
      continue;
    }
    if (type != AE_IFREG) continue;
    mode_t perm = archive_entry_perm(e);
    auto w = write_regular(a, target, perm != 0 ? perm : kUnreadableTarMode, budget, created);
    if (!w) return w;
  }
  return {};
}

// --- structured unpacking ----------------------------------------------------------------------

struct Refusal {
  std::string text;
};

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Fails when an existing component of `rel` under `root` (all but the last when `include_last`
// is false) is a symbolic link: nothing is ever written through one.
std::optional<Refusal> through_symlink(const fs::path& root, const std::vector<std::string>& rel,
                                       bool include_last) {
  fs::path cur = root;
  std::size_t n = include_last ? rel.size() : (rel.empty() ? 0 : rel.size() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    cur /= rel[i];
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return std::nullopt;  // not there yet: nothing to pass through
    if (S_ISLNK(st.st_mode)) {
      return Refusal{"path " + join(rel) + " passes through the symbolic link " + join({rel.begin(), rel.begin() + i + 1})};
    }
  }
  return std::nullopt;
}

// The content of the symbolic link at `p`, or nothing when there is none.
std::optional<std::string> link_content(const fs::path& p) {
  std::string buf(kSymlinkTargetLimit + 1, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) > kSymlinkTargetLimit) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Whether a symbolic link at `link` (components under `root`) holding `target` leads to a place
// inside `root`. The target is followed the way the system will follow it: relative to the
// link's folder, through every link already on disk (each relative to its own folder), with
// `link` itself holding `target`. A link that is absolute, leaves the root or goes round more
// than the system's hop limit does not stay inside; a path that does not exist yet is taken
// as written.
bool link_stays_inside(const fs::path& root, const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> cur(link.begin(), link.end() - 1);
  auto first = components(target, false);
  std::deque<std::string> pending(first.begin(), first.end());
  int hops = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == "..") {
      if (cur.empty()) return false;
      cur.pop_back();
      continue;
    }
    cur.push_back(std::move(c));
    std::optional<std::string> next;
    if (cur == link) {
      next = std::string(target);
    } else {
      struct stat st {};
      fs::path at = root / join(cur);
      if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      next = link_content(at);
    }
    if (++hops > kLinkHops || !next || next->empty() || next->front() == '/') return false;
    cur.pop_back();
    auto parts = components(*next, false);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return true;
}

// What one unpack keeps between entries.
struct UnpackState {
  // Every symbolic link this unpack made (hard links to links among them), as components:
  // checked once more at the end, since a later entry can change where an earlier link leads.
  std::vector<std::vector<std::string>> links;
  // Zip only: the entries' own Unix modes.
  std::optional<ZipModes> zip_modes;
  mode_t umask = 022;
  UnpackBudget budget{kUnpackByteBudget};
  CreatedPaths created;
};

// Checks one entry of a structured unpack and rewrites its paths under `root` (a canonical
// folder, so the checks on disk see no link of ours in the prefix).
std::optional<Refusal> prepare_entry(archive_entry* e, const fs::path& root, bool zip, UnpackState& state,
                                     bool& skip) {
  skip = false;
  std::optional<mode_t> zip_mode;
  if (state.zip_modes) zip_mode = state.zip_modes->unix_mode(e);
  std::string name = entry_name(e);
  auto rel = enclosed_components(name, zip);
  if (!rel || (is_absolute_name(name, zip))) return Refusal{"path " + name + " leaves the destination"};
  for (const auto& c : components(name, zip)) {
    if (c == "..") return Refusal{"path " + name + " leaves the destination"};
  }
  if (rel->empty()) {
    skip = true;  // the root itself
    return std::nullopt;
  }
  mode_t type = archive_entry_filetype(e);
  const char* hard = archive_entry_hardlink(e);
  if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    skip = true;  // devices, FIFOs, sockets: an engine has no use for them
    return std::nullopt;
  }
  if (auto r = through_symlink(root, *rel, false)) return r;

  if (!hard && type == AE_IFLNK) {
    const char* target = archive_entry_symlink(e);
    std::string t = target ? target : "";
    if (t.size() > kSymlinkTargetLimit) {
      return Refusal{"symlink target declares " + std::to_string(t.size()) + " bytes, more than the " +
                     std::to_string(kSymlinkTargetLimit) + " byte limit"};
    }
    Refusal outside{"symbolic link " + name + " points outside the destination"};
    if (t.empty() || t.find('\0') != std::string::npos || is_absolute_name(t, zip)) return outside;
    if (zip) {
      // A zip made elsewhere may separate with "\": refuse what leaves the folder read either way.
      std::size_t depth = rel->size() - 1;
      for (const auto& c : components(t, true)) {
        if (c != "..") {
          ++depth;
        } else if (depth-- == 0) {
          return outside;
        }
      }
    }
    if (!link_stays_inside(root, *rel, t)) return outside;
    state.links.push_back(*rel);
  }
  if (hard) {
    std::string h = hard;
    auto hrel = enclosed_components(h, zip);
    bool climbs = false;
    for (const auto& c : components(h, zip)) climbs = climbs || c == "..";
    Refusal outside{"hard link " + name + " points outside the destination"};
    if (!hrel || hrel->empty() || climbs) return outside;
    if (auto r = through_symlink(root, *hrel, false)) return r;
    fs::path source = root / join(*hrel);
    // A hard link to a symbolic link is a second copy of that link in another folder, where its
    // relative target leads somewhere else.
    struct stat st {};
    if (::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      auto content = link_content(source);
      if (!content || !link_stays_inside(root, *rel, *content)) return outside;
      state.links.push_back(*rel);
    }
    archive_entry_set_hardlink(e, source.c_str());
  }
  if (zip && !zip_mode && (type == AE_IFREG || type == AE_IFDIR)) {
    // No Unix mode of its own: what a file or folder created here would get.
    archive_entry_set_perm(e, (type == AE_IFDIR ? 0777 : 0666) & ~state.umask);
  }
  if (!zip && !hard && type == AE_IFREG && archive_entry_perm(e) == 0)
    archive_entry_set_perm(e, kUnreadableTarMode);
  if (!hard && type == AE_IFREG) {
    // The size an entry declares is what the disk writer would extend the file to, whatever
    // data comes: the file gets the length of its data, counted against the budget.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(e)) > state.budget.left()) {
      return Refusal{state.budget.refusal()};
    }
    archive_entry_unset_size(e);
  }
  state.created.note(root, *rel);
  archive_entry_set_pathname(e, (root / join(*rel)).c_str());
  return std::nullopt;
}

// The check at the end, also after a failure: every link this unpack made still leads inside,
// now that every entry is in place. Those that do not are removed; the first is refused.
std::optional<Refusal> links_stay_inside(const fs::path& root, const UnpackState& state) {
  std::optional<Refusal> first;
  for (const auto& rel : state.links) {
    fs::path at = root / join(rel);
    auto content = link_content(at);
    if (!content || link_stays_inside(root, rel, *content)) continue;
    ::unlink(at.c_str());
    if (!first) first = Refusal{"symbolic link " + join(rel) + " points outside the destination"};
  }
  return first;
}

// Unpacks every entry of an opened reader with the folder structure kept. `wrap` turns a
// failure text into the operation's error.
Result<void, CoreError> unpack_entries(archive* a, int fd, const fs::path& root, bool zip, bool first_is_open,
                                       CoreError (*wrap)(archive*, std::string), UnpackState& state) {
  WriteHandle disk(archive_write_disk_new());
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  bool first = true;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (first && first_is_open && empty_zip(fd)) break;
      if (first && first_is_open) return fail(CoreError::other("zip open: " + archive_text(a)));
      return fail(wrap(a, archive_text(a)));
    }
    first = false;
    bool skip = false;
    if (auto refusal = prepare_entry(e, root, zip, state, skip)) return fail(wrap(nullptr, refusal->text));
    if (skip) continue;
    auto disk_error = [&] {
      const char* s = archive_error_string(disk.get());
      std::string text = s ? std::string(s) : archive_text(a);
      return wrap(archive_errno(disk.get()) > 0 ? disk.get() : a, text);
    };
    if (archive_write_header(disk.get(), e) < ARCHIVE_WARN) return fail(disk_error());
    if (archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e)) {
      auto copied = read_entry_data(a, state.budget, wrap,
                                    [&](la_int64_t offset, const void* buf, size_t size) -> Result<void, CoreError> {
                                      if (archive_write_data_block(disk.get(), buf, size, offset) < ARCHIVE_WARN) {
                                        return fail(disk_error());
                                      }
                                      return {};
                                    });
      if (!copied) {
        (void)archive_write_finish_entry(disk.get());
        return fail(std::move(copied).error());
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) return fail(disk_error());
  }
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) return fail(wrap(disk.get(), archive_text(disk.get())));
  return {};
}

Result<void, CoreError> structured(archive* a, int fd, const fs::path& dest, bool zip, bool first_is_open,
                                   CoreError (*wrap)(archive*, std::string), std::uint64_t byte_budget) {
  std::error_code ec;
  fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(CoreError::io(ec));
  UnpackState state;
  state.budget = UnpackBudget(byte_budget);
  if (zip) {
    state.zip_modes.emplace(fd);
    state.umask = process_umask();
  }
  auto unpacked = unpack_entries(a, fd, root, zip, first_is_open, wrap, state);
  auto escaping = links_stay_inside(root, state);
  if (unpacked && !escaping) return {};
  state.created.remove();
  if (!unpacked) return unpacked;
  return fail(wrap(nullptr, escaping->text));
}

CoreError zip_extract_error(archive*, std::string text) { return CoreError::other("zip extract: " + text); }

CoreError tar_unpack_error(archive* a, std::string text) {
  int err = a ? archive_errno(a) : 0;
  if (err <= 0) err = EIO;
  return CoreError::io(std::error_code(err, std::generic_category()), std::move(text));
}

}  // namespace

bool is_zip_name(const fs::path& archive_path) {
  std::string name = archive_path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != 3) return false;
  auto ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "zip";
}

Result<void, CoreError> extract_zip_archive(const fs::path& archive_path, const fs::path& dest,
                                            const std::function<bool(std::string_view)>& accept,
                                            std::uint64_t byte_budget) {
  Fd fd;
  if (auto o = open_to_unpack(archive_path, dest, fd); !o) return o;
  bool zip = is_zip_name(archive_path);
  UnpackBudget budget(byte_budget);
  CreatedPaths created;
  auto r = zip ? flat_zip(fd.get(), dest, accept, budget, created) : flat_tar(fd.get(), dest, accept, budget, created);
  if (!r) created.remove();
  return r;
}

Result<void, CoreError> extract_all_flat(const fs::path& archive_path, const fs::path& dest) {
  return extract_zip_archive(archive_path, dest, [](std::string_view) { return true; });
}

Result<void, CoreError> unpack_artifact_zip(const fs::path& archive_path, const fs::path& dest) {
  return unpack_artifact_zip(archive_path, dest, kUnpackByteBudget);
}

Result<void, CoreError> unpack_artifact_zip(const fs::path& archive_path, const fs::path& dest,
                                            std::uint64_t byte_budget) {
  Fd fd;
  if (auto o = open_to_unpack(archive_path, dest, fd); !o) return o;
  bool zip = is_zip_name(archive_path);
  if (zip) {
    ReadHandle a = new_zip_reader();
    if (archive_read_open_fd(a.get(), fd.get(), kReadBlock) != ARCHIVE_OK) {
      if (empty_zip(fd.get())) return {};
      return fail(CoreError::other("zip open: " + archive_text(a.get())));
    }
    return structured(a.get(), fd.get(), dest, true, true, zip_extract_error, byte_budget);
  }
  auto opened = open_tar_gz_reader(fd.get());
  if (!opened) return fail(std::move(opened).error());
  return structured(opened->get(), fd.get(), dest, false, false, tar_unpack_error, byte_budget);
}

}  // namespace vurn_core::store
