/*
 * Unpacks zip and gzip-compressed tar archives in two ways, choosing the format by file name. The
 * flat way drops folders and writes accepted files straight into the destination, passing over
 * entries it cannot use. The structured way keeps the folder tree, checks each entry's path and
 * links before libarchive writes it, and stops at the first refused one. Both open the archive as
 * a descriptor that has to outlive the libarchive reader on it, because the zip fallback also
 * inspects that descriptor directly. Files written before a failure stay in the destination.
 */
#include "vurn_core/store/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace vurn_core::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 32 * 1024;
// In bytes: a target of exactly 4096 is accepted and one of 4097 is refused.
constexpr std::size_t kSymlinkTargetLimit = 4096;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadHandle = std::unique_ptr<archive, ReadDeleter>;
using WriteHandle = std::unique_ptr<archive, WriteDeleter>;

// Sole owner of a descriptor, with -1 for none. Copying is deleted because two owners would close
// the same number twice, by then perhaps another file's.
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
  // Hands the descriptor over without closing it, so the destructor then does nothing.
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
  // libarchive returns null here when it has recorded no error text.
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string("unknown archive error");
}

CoreError archive_io_error(archive* a) {
  int err = archive_errno(a);
  // libarchive can report zero or a negative code for errors without a system errno. Zero would
  // make an error_code that means success, so EIO stands in.
  if (err <= 0) err = EIO;
  return CoreError::io(std::error_code(err, std::generic_category()), archive_text(a));
}

// The entry's name as the archive spells it.
std::string entry_name(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  // The plain getter gives null when the name cannot be converted to the current locale, so the
  // UTF-8 form is tried next; if both fail the name is empty.
  if (!p) p = archive_entry_pathname_utf8(e);
  return p ? std::string(p) : std::string();
}

// Splits a name on "/" (and "\" for zip names), dropping empty and "." components.
std::vector<std::string> components(std::string_view name, bool backslash_too) {
  std::vector<std::string> out;
  std::string cur;
  // Runs at each separator and once after the loop, so the last part is not lost: "a//./b" gives a
  // and b. A ".." is kept, because the callers have to judge it.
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

// The drive letter test looks only for a colon in second place and also applies to tar names, so
// "a:b" counts as absolute in both formats.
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
  // C functions stop at a NUL, so the name checked and the name used would differ.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_absolute_name(name, backslash_too)) return std::nullopt;
  std::vector<std::string> out;
  // Works as a stack: "a/../b" ends as b, while "a/../../b" finds the stack empty at the second
  // ".." and is rejected.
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
  // Only the end of the name is looked at: "../lib/x.so/" gives x.so, while "a/.." and "/" give
  // nothing.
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
    // The leading bits give the sequence length: 0xE2 shifted right by four is 14, so three bytes.
    // Zero marks a byte that cannot start a character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    }
    // 0xC0 and 0xC1 could only begin overlong spellings of ASCII characters.
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Writes U+FFFD and moves on by one byte only, so a good character after a bad byte
      // survives: 0xC3 followed by "(" becomes U+FFFD and "(".
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

Result<void, CoreError> open_archive_file(const fs::path& archive_path, Fd& fd) {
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
  // O_NOFOLLOW makes the open fail if a link has appeared at the target since the lstat. The mode
  // is narrowed by the umask until write_regular sets the entry's own.
  int f = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (f < 0) return fail(errno_error(errno));
  return f;
}

// A write may take only part of the data, so the loop goes on from where it stopped; a signal just
// repeats the call.
Result<void, CoreError> write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // Without this, a write that makes no progress would loop for ever.
    if (n == 0) return fail(errno_error(EIO));
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies the current entry's bytes into fd.
Result<void, CoreError> copy_entry_data(archive* a, int fd) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // libarchive codes are more negative the worse they are, so warnings pass and only real
    // failures stop the copy.
    if (r < ARCHIVE_WARN) return fail(archive_io_error(a));
    if (offset > written) {
      // A hole in a sparse entry: keep the offsets right.
      if (::lseek(fd, offset, SEEK_SET) < 0) return fail(errno_error(errno));
      written = offset;
    }
    auto w = write_all(fd, buf, size);
    if (!w) return w;
    written += static_cast<la_int64_t>(size);
  }
  // Seeking alone does not lengthen a file, so an entry whose last block is empty and lies after a
  // hole gets its full size here.
  if (::ftruncate(fd, written) != 0) {
    struct stat st {};
    // A refused truncate is accepted when the file already has the right length.
    if (::fstat(fd, &st) != 0 || st.st_size != written) return fail(errno_error(errno));
  }
  return {};
}

// True for a zip archive that lists no entry at all (its end record says 0 entries), which the
// zip reader refuses to recognise.
bool empty_zip(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return false;
  // The end record takes 22 bytes plus a comment of up to 65535, so it has to lie within this
  // tail.
  std::size_t tail = static_cast<std::size_t>(std::min<off_t>(st.st_size, 22 + 65535));
  std::string buf(tail, '\0');
  // pread leaves the file offset alone, so a reader working on the same descriptor is not
  // disturbed.
  if (::pread(fd, buf.data(), tail, st.st_size - static_cast<off_t>(tail)) != static_cast<ssize_t>(tail)) {
    return false;
  }
  // Searches from the back, since the end record is the last structure in a zip; the next line
  // makes sure all 22 bytes of it are in the buffer.
  auto pos = buf.rfind(std::string_view("PK\x05\x06", 4));
  if (pos == std::string::npos || pos + 22 > buf.size()) return false;
  // Zip numbers are little-endian: bytes 0x01 0x02 read as 0x0201, whatever the host's byte order.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(buf[at])) |
           (static_cast<unsigned>(static_cast<unsigned char>(buf[at + 1])) << 8);
  };
  // Offsets 8 and 10 hold the entry counts for this disk and for the whole archive; both have to
  // be zero.
  return u16(pos + 8) == 0 && u16(pos + 10) == 0;
}

ReadHandle new_zip_reader() {
  ReadHandle a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  return a;
}

// Checks the gzip magic: an uncompressed tar is not taken for a compressed one.
Result<void, CoreError> expect_gzip(int fd) {
  unsigned char magic[2] = {0, 0};
  // Reads without moving the offset, so libarchive still starts at the first byte.
  ssize_t n = ::pread(fd, magic, 2, 0);
  if (n < 0) return fail(errno_error(errno));
  if (n < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return fail(CoreError::io(std::make_error_code(std::errc::invalid_argument), "invalid gzip header"));
  }
  return {};
}

// The reader does not take over the descriptor: callers declare their Fd first, so it is closed
// after the handle is freed.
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

Result<void, CoreError> write_regular(archive* a, const fs::path& target, std::optional<mode_t> mode) {
  auto f = create_plain_file(target);
  if (!f) return fail(std::move(f).error());
  Fd fd(*f);
  auto c = copy_entry_data(a, fd.get());
  if (!c) return c;
  // Set on the open descriptor, so the umask has no effect; the mask drops the setuid, setgid and
  // sticky bits.
  if (mode && ::fchmod(fd.get(), *mode & 0777) != 0) return fail(errno_error(errno));
  // Closed by hand because some file systems report write errors only at close, which the
  // destructor would ignore. release comes first so that the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return fail(errno_error(errno));
  return {};
}

// Entries that are folders, links, badly named or not accepted are skipped without an error.
// Folders are dropped, so "a/x" and "b/x" both become x and the later one replaces the earlier.
Result<void, CoreError> flat_zip(int fd, const fs::path& dest,
                                 const std::function<bool(std::string_view)>& accept) {
  ReadHandle a = new_zip_reader();
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) {
    if (empty_zip(fd)) return {};
    return fail(CoreError::other("zip open: " + archive_text(a.get())));
  }
  bool first = true;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      // An empty zip may be refused only at the first header, so the check made on opening is
      // repeated here. After one good header the archive cannot be empty.
      if (first && empty_zip(fd)) break;
      return fail(CoreError::other((first ? "zip open: " : "zip entry: ") + archive_text(a.get())));
    }
    first = false;
    std::string name = entry_name(e);
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR || type == AE_IFLNK) continue;
    auto safe = enclosed_components(name, true);
    if (!safe || safe->empty()) continue;
    const std::string& last = safe->back();
    if (!ordinary_name(last)) continue;
    // The same cleaned name goes to the predicate and to the disk, so what was accepted is what
    // gets written.
    std::string file_name = lossy_utf8(last);
    if (!accept(file_name)) continue;
    std::optional<mode_t> mode;
    // A permission value of 0 is taken as not recorded, and the file keeps the mode it was created
    // with.
    if (archive_entry_perm(e) != 0) mode = archive_entry_perm(e);
    auto w = write_regular(a.get(), dest / file_name, mode);
    if (!w) return w;
  }
  return {};
}

Result<void, CoreError> flat_tar(int fd, const fs::path& dest,
                                 const std::function<bool(std::string_view)>& accept) {
  auto opened = open_tar_gz_reader(fd);
  if (!opened) return fail(std::move(opened).error());
  archive* a = opened->get();
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_io_error(a));
    // Only the last component counts, so "../x" is written as x here, whereas flat_zip skips such
    // a name.
    auto last = final_component(entry_name(e), false);
    if (!last) continue;
    std::string file_name = lossy_utf8(*last);
    if (!accept(file_name)) continue;
    fs::path target = dest / file_name;
    const char* hard = archive_entry_hardlink(e);
    mode_t type = archive_entry_filetype(e);
    // Hard and symbolic links both become a symbolic link to a bare name in the same folder,
    // because the target's folder is flattened away too: a link to "lib/x.so.1" then points to
    // "x.so.1". The target need not have been unpacked.
    if (hard || type == AE_IFLNK) {
      const char* link = hard ? hard : archive_entry_symlink(e);
      if (!link || !*link) continue;
      auto bare = final_component(link, false);
      if (!bare) continue;
      ::unlink(target.c_str());
      if (::symlink(bare->c_str(), target.c_str()) != 0) return fail(errno_error(errno));
      continue;
    }
    // Folders, devices and other special entries have no bytes to flatten.
    if (type != AE_IFREG) continue;
    auto w = write_regular(a, target, archive_entry_perm(e));
    if (!w) return w;
  }
  return {};
}

// --- structured unpacking ----------------------------------------------------------------------

struct Refusal {
  // Why an entry was refused, in words only; the caller's `wrap` turns it into an error. An empty
  // optional means the entry may go ahead.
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
  // For a/b/c without the last component, a and a/b are looked at and c is not.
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

// Checks one entry of a structured unpack and rewrites its paths under `root` (a canonical
// folder, so the checks on disk see no link of ours in the prefix).
std::optional<Refusal> prepare_entry(archive_entry* e, const fs::path& root, bool zip, bool& skip) {
  skip = false;
  std::string name = entry_name(e);
  auto rel = enclosed_components(name, zip);
  if (!rel || (is_absolute_name(name, zip))) return Refusal{"path " + name + " leaves the destination"};
  // enclosed_components folds "a/../b" into b, so this second pass is needed to refuse a name with
  // ".." anywhere in it.
  for (const auto& c : components(name, zip)) {
    if (c == "..") return Refusal{"path " + name + " leaves the destination"};
  }
  if (rel->empty()) {
    skip = true;  // the root itself
    return std::nullopt;
  }
  mode_t type = archive_entry_filetype(e);
  const char* hard = archive_entry_hardlink(e);
  // Hard links are let through whatever type they carry, and are checked further down.
  if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    skip = true;  // devices, FIFOs, sockets: an engine has no use for them
    return std::nullopt;
  }
  // The last component is left out because a link already there is to be replaced by the entry,
  // not followed.
  if (auto r = through_symlink(root, *rel, false)) return r;

  if (!hard && type == AE_IFLNK) {
    const char* target = archive_entry_symlink(e);
    std::string t = target ? target : "";
    if (t.size() > kSymlinkTargetLimit) {
      return Refusal{"symlink target declares " + std::to_string(t.size()) + " bytes, more than the " +
                     std::to_string(kSymlinkTargetLimit) + " byte limit"};
    }
    if (t.empty() || t.find('\0') != std::string::npos || is_absolute_name(t, zip)) {
      return Refusal{"symbolic link " + name + " points outside the destination"};
    }
    // A link target counts from the folder that holds the link. For a link a/b the walk starts at
    // a, so "../c" stays inside, while "../../c" empties the stack and is refused. This only
    // checks; the stored target is left as it is.
    std::vector<std::string> resolved(rel->begin(), rel->end() - 1);
    for (auto& c : components(t, zip)) {
      if (c == "..") {
        if (resolved.empty()) return Refusal{"symbolic link " + name + " points outside the destination"};
        resolved.pop_back();
      } else {
        resolved.push_back(std::move(c));
      }
    }
  }
  if (hard) {
    std::string h = hard;
    // Unlike a symbolic link's target, a hard link's target counts from the archive's root, so it
    // is checked like an entry name.
    auto hrel = enclosed_components(h, zip);
    bool climbs = false;
    for (const auto& c : components(h, zip)) climbs = climbs || c == "..";
    if (!hrel || hrel->empty() || climbs) return Refusal{"hard link " + name + " points outside the destination"};
    if (auto r = through_symlink(root, *hrel, false)) return r;
    // Has to be rewritten with the same root as the pathname below, or the target would be looked
    // up from the working directory.
    archive_entry_set_hardlink(e, (root / join(*hrel)).c_str());
  }
  archive_entry_set_pathname(e, (root / join(*rel)).c_str());
  return std::nullopt;
}

// Unpacks every entry of an opened reader with the folder structure kept. `wrap` turns a
// failure text into the operation's error.
Result<void, CoreError> structured(archive* a, int fd, const fs::path& dest, bool zip, bool first_is_open,
                                   CoreError (*wrap)(archive*, std::string)) {
  std::error_code ec;
  // Needs an existing folder, which unpack_artifact_zip creates first. Links in the prefix are
  // resolved here, as the symlink check of the disk writer would otherwise trip over them.
  fs::path root = fs::canonical(dest, ec);
  if (ec) return fail(CoreError::io(ec));
  WriteHandle disk(archive_write_disk_new());
  // libarchive repeats the link and ".." checks while writing. Its flag against absolute paths
  // cannot be added, because prepare_entry has made each path absolute.
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  bool first = true;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      // Only the zip caller sets first_is_open; a tar that fails at its first header goes to
      // `wrap` like a later failure.
      if (first && first_is_open && empty_zip(fd)) break;
      if (first && first_is_open) return fail(CoreError::other("zip open: " + archive_text(a)));
      return fail(wrap(a, archive_text(a)));
    }
    first = false;
    bool skip = false;
    // A refusal comes from our own check, so there is no libarchive handle to take an error code
    // from.
    if (auto refusal = prepare_entry(e, root, zip, skip)) return fail(wrap(nullptr, refusal->text));
    if (skip) continue;
    r = archive_read_extract2(a, e, disk.get());
    if (r < ARCHIVE_WARN) {
      // Extraction can fail on the writing or the reading side; the disk writer's message is
      // preferred and the reader's is the fallback.
      const char* s = archive_error_string(disk.get());
      std::string text = s ? std::string(s) : archive_text(a);
      return fail(wrap(archive_errno(disk.get()) > 0 ? disk.get() : a, text));
    }
  }
  // Closing also applies the folder permissions and times that libarchive holds back until the
  // contents are written, so it can fail too.
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) return fail(wrap(disk.get(), archive_text(disk.get())));
  return {};
}

CoreError zip_extract_error(archive*, std::string text) { return CoreError::other("zip extract: " + text); }

CoreError tar_unpack_error(archive* a, std::string text) {
  int err = a ? archive_errno(a) : 0;
  // A refusal arrives with a null handle and so ends as EIO with its own text.
  if (err <= 0) err = EIO;
  return CoreError::io(std::error_code(err, std::generic_category()), std::move(text));
}

}  // namespace

bool is_zip_name(const fs::path& archive_path) {
  std::string name = archive_path.filename().string();
  auto dot = name.rfind('.');
  // Needs a dot that is not the first character and exactly three characters after it: "a.ZIP"
  // passes, ".zip" and "a.tar.gz" do not.
  if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != 3) return false;
  auto ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "zip";
}

Result<void, CoreError> extract_zip_archive(const fs::path& archive_path, const fs::path& dest,
                                            const std::function<bool(std::string_view)>& accept) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(CoreError::io(ec));
  bool zip = is_zip_name(archive_path);
  Fd fd;
  auto o = open_archive_file(archive_path, fd);
  if (!o) return o;
  // The name alone decides the format: whatever is not called .zip has to be a gzip-compressed
  // tar, or it fails on the gzip header.
  return zip ? flat_zip(fd.get(), dest, accept) : flat_tar(fd.get(), dest, accept);
}

Result<void, CoreError> extract_all_flat(const fs::path& archive_path, const fs::path& dest) {
  return extract_zip_archive(archive_path, dest, [](std::string_view) { return true; });
}

// Takes gzip-compressed tars as well as zips. Unlike the flat functions it keeps folders and fails
// on an unsafe path instead of skipping it.
Result<void, CoreError> unpack_artifact_zip(const fs::path& archive_path, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(CoreError::io(ec));
  bool zip = is_zip_name(archive_path);
  Fd fd;
  auto o = open_archive_file(archive_path, fd);
  if (!o) return o;
  if (zip) {
    ReadHandle a = new_zip_reader();
    if (archive_read_open_fd(a.get(), fd.get(), kReadBlock) != ARCHIVE_OK) {
      if (empty_zip(fd.get())) return {};
      return fail(CoreError::other("zip open: " + archive_text(a.get())));
    }
    return structured(a.get(), fd.get(), dest, true, true, zip_extract_error);
  }
  auto opened = open_tar_gz_reader(fd.get());
  if (!opened) return fail(std::move(opened).error());
  return structured(opened->get(), fd.get(), dest, false, false, tar_unpack_error);
}

}  // namespace vurn_core::store
