#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/store_archives.hpp"
#include "core/store/archive.hpp"

namespace fs = std::filesystem;
using vurn_core::ErrorKind;
using vurn_core::store::extract_all_flat;
using vurn_core::store::extract_zip_archive;
using vurn_core::store::is_zip_name;
using vurn_core::store::unpack_artifact_zip;
using vurn_test::ArchiveEntry;
using vurn_test::ArchiveFormat;
using vurn_test::TempDir;

namespace {

// Every entry under `dir` as "name" (files), "name/" (folders) or "name -> target" (links).
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel);
    }
  }
  return out;
}

unsigned perms(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Links under `dir` that lead outside it, followed the way the system follows them.
std::vector<std::string> escaping_links(const fs::path& dir) {
  std::vector<std::string> out;
  fs::path root = fs::canonical(dir);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    auto rel = fs::weakly_canonical(it->path()).lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") out.push_back(it->path().lexically_relative(dir).string());
  }
  return out;
}

// The zip as a zip tool on a system without Unix modes writes it: every central directory
// record says "made on MS-DOS" with no mode bits.
std::string without_unix_modes(std::string zip) {
  for (auto at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    zip[at + 5] = 0;
    for (int i = 38; i < 42; ++i) zip[at + i] = 0;
  }
  return zip;
}

// A one-file tar.gz whose header mode field is blank.
std::string tar_gz_with_unreadable_mode(const std::string& name) {
  std::string tar = vurn_test::archive_bytes(ArchiveFormat::Tar, {ArchiveEntry::file(name, "data", 0755)});
  tar.replace(100, 8, "        ");
  tar.replace(148, 8, "        ");
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  tar.replace(148, 7, field, 7);
  // Compressed as one raw stream.
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  std::string out(tar.size() + 4096, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(tar.size()));
  archive_write_header(a, e);
  archive_write_data(a, tar.data(), tar.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

const std::vector<ArchiveEntry> kEngineTree = {
    ArchiveEntry::dir("build/"),
    ArchiveEntry::dir("build/bin/"),
    ArchiveEntry::file("build/bin/llama-server", "server", 0755),
    ArchiveEntry::file("build/lib/libx.so", "lib-1", 0644),
    ArchiveEntry::file("other/lib/libx.so", "lib-2", 0600),
};

}  // namespace

TEST(ArchiveFormatChoice, ZipOnlyByAThreeLetterExtension) {
  struct Case {
    const char* name;
    bool zip;
  } cases[] = {
      {"engine.zip", true},   {"engine.ZIP", true},     {"dir/e.Zip", true},   {".zip", false},
      {"engine.tar.gz", false}, {"engine.zipx", false}, {"enginezip", false},  {"engine.tgz", false},
      {"a.b.zip", true},      {"engine.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_zip_name(c.name), c.zip) << c.name;
}

TEST(FlatExtract, DropsFoldersAndTheLaterDuplicateWins) {
  for (auto format : {ArchiveFormat::Zip, ArchiveFormat::TarGz}) {
    TempDir t;
    auto archive = t / (format == ArchiveFormat::Zip ? "engine.zip" : "engine.tar.gz");
    vurn_test::write_archive(archive, format, kEngineTree);
    auto r = extract_all_flat(archive, t / "out");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(listing(t / "out"), (std::set<std::string>{"llama-server", "libx.so"}));
    EXPECT_EQ(vurn_test::read_file(t / "out/libx.so"), "lib-2");
    EXPECT_EQ(perms(t / "out/llama-server"), 0755u);
    EXPECT_EQ(perms(t / "out/libx.so"), 0600u);
  }
}

TEST(FlatExtract, ZipSkipsUnsafeNamesAndLinksTarKeepsTheFinalComponent) {
  const std::vector<ArchiveEntry> entries = {
      ArchiveEntry::file("../x", "climb"),
      ArchiveEntry::file("/abs/y", "absolute"),
      ArchiveEntry::symlink("lib/link.so", "/etc/passwd"),
      ArchiveEntry::file("ok", "fine"),
  };
  {
    TempDir t;
    vurn_test::write_archive(t / "a.zip", ArchiveFormat::Zip, entries);
    ASSERT_TRUE(extract_all_flat(t / "a.zip", t / "out"));
    EXPECT_EQ(listing(t / "out"), (std::set<std::string>{"ok"}));
    EXPECT_FALSE(fs::exists(t / "x"));
  }
  {
    TempDir t;
    vurn_test::write_archive(t / "a.tar.gz", ArchiveFormat::TarGz, entries);
    ASSERT_TRUE(extract_all_flat(t / "a.tar.gz", t / "out"));
    // Only the final component counts, and a link becomes a link to a bare name beside it.
    EXPECT_EQ(listing(t / "out"), (std::set<std::string>{"x", "y", "ok", "link.so -> passwd"}));
    EXPECT_FALSE(fs::exists(t / "x"));
  }
}

TEST(FlatExtract, TarLinksPointAtBareNamesAndReplaceWhatIsThere) {
  TempDir t;
  vurn_test::write_file(t / "out/libx.so", "old file");
  vurn_test::write_archive(t / "a.tgz", ArchiveFormat::TarGz,
                           {ArchiveEntry::file("lib/libx.so.1", "real"),
                            ArchiveEntry::symlink("lib/libx.so", "/usr/lib/libx.so.1"),
                            ArchiveEntry::hardlink("bin/hard", "lib/libx.so.1")});
  auto r = extract_all_flat(t / "a.tgz", t / "out");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(listing(t / "out"),
            (std::set<std::string>{"libx.so.1", "libx.so -> libx.so.1", "hard -> libx.so.1"}));
  EXPECT_EQ(vurn_test::read_file(t / "out/libx.so"), "real");
}

TEST(FlatExtract, NeverWritesThroughALinkAlreadyInTheFolder) {
  for (auto format : {ArchiveFormat::Zip, ArchiveFormat::TarGz}) {
    TempDir t;
    vurn_test::write_file(t / "outside", "keep me");
    fs::create_directories(t / "out");
    fs::create_symlink(t / "outside", t / "out/llama-server");
    auto archive = t / (format == ArchiveFormat::Zip ? "e.zip" : "e.tar.gz");
    vurn_test::write_archive(archive, format, {ArchiveEntry::file("bin/llama-server", "new", 0755)});
    ASSERT_TRUE(extract_all_flat(archive, t / "out"));
    EXPECT_EQ(vurn_test::read_file(t / "outside"), "keep me");
    EXPECT_FALSE(fs::is_symlink(t / "out/llama-server"));
    EXPECT_EQ(vurn_test::read_file(t / "out/llama-server"), "new");
  }
}

TEST(FlatExtract, PredicateChoosesNames) {
  TempDir t;
  vurn_test::write_archive(t / "e.zip", ArchiveFormat::Zip, kEngineTree);
  ASSERT_TRUE(extract_zip_archive(t / "e.zip", t / "out",
                                  [](std::string_view n) { return n == "llama-server"; }));
  EXPECT_EQ(listing(t / "out"), (std::set<std::string>{"llama-server"}));
}

TEST(Unpack, ZipFilesWithoutAModeFollowTheUmaskTarFilesGet0644) {
  ScopedUmask mask(027);
  for (bool flat : {true, false}) {
    TempDir t;
    vurn_test::write_file(t / "dos.zip", without_unix_modes(vurn_test::archive_bytes(
                                             ArchiveFormat::Zip, {ArchiveEntry::file("bin/tool", "x", 0700)})));
    vurn_test::write_file(t / "bad.tar.gz", tar_gz_with_unreadable_mode("bin/tool"));
    auto z = flat ? extract_all_flat(t / "dos.zip", t / "zip") : unpack_artifact_zip(t / "dos.zip", t / "zip");
    ASSERT_TRUE(z) << z.error().text();
    auto g =
        flat ? extract_all_flat(t / "bad.tar.gz", t / "tar") : unpack_artifact_zip(t / "bad.tar.gz", t / "tar");
    ASSERT_TRUE(g) << g.error().text();
    const char* file = flat ? "tool" : "bin/tool";
    EXPECT_EQ(perms(t / "zip" / file), 0640u) << flat;  // 0666 before the umask
    EXPECT_EQ(perms(t / "tar" / file), 0644u) << flat;
    EXPECT_EQ(vurn_test::read_file(t / "tar" / file), "data");
  }
}

TEST(Unpack, EmptyArchivesLeaveOnlyTheFolder) {
  for (auto [name, format] : {std::pair{"e.zip", ArchiveFormat::Zip}, {"e.tar.gz", ArchiveFormat::TarGz}}) {
    for (bool flat : {true, false}) {
      TempDir t;
      vurn_test::write_archive(t / name, format, {});
      auto r = flat ? extract_all_flat(t / name, t / "a/b") : unpack_artifact_zip(t / name, t / "a/b");
      ASSERT_TRUE(r) << name << ": " << r.error().text();
      EXPECT_TRUE(fs::is_directory(t / "a/b"));
      EXPECT_TRUE(fs::is_empty(t / "a/b"));
    }
  }
}

TEST(Unpack, OpenAndFormatFailures) {
  TempDir t;
  vurn_test::write_archive(t / "engine.tar", ArchiveFormat::Tar, kEngineTree);
  vurn_test::write_file(t / "junk.zip", "this is no zip archive at all, not even close......");
  vurn_test::write_file(t / "junk.tar.gz", std::string("\x1f\x8b", 2) + "broken gzip stream");
  struct Case {
    const char* archive;
    bool flat;
    ErrorKind kind;
    const char* prefix;
  } cases[] = {
      {"engine.tar", true, ErrorKind::Io, "io: "},
      {"engine.tar", false, ErrorKind::Io, "io: "},
      {"missing.zip", true, ErrorKind::Io, "io: No such file"},
      {"missing.tar.gz", false, ErrorKind::Io, "io: No such file"},
      {"junk.zip", true, ErrorKind::Other, "zip open: "},
      {"junk.zip", false, ErrorKind::Other, "zip open: "},
      {"junk.tar.gz", true, ErrorKind::Io, "io: "},
      {"junk.tar.gz", false, ErrorKind::Io, "io: "},
  };
  for (const auto& c : cases) {
    auto r = c.flat ? extract_all_flat(t / c.archive, t / "out") : unpack_artifact_zip(t / c.archive, t / "out");
    ASSERT_FALSE(r) << c.archive;
    EXPECT_EQ(r.error().kind(), c.kind) << c.archive << ": " << r.error().text();
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << c.archive << ": " << r.error().text();
  }
}

TEST(StructuredUnpack, KeepsFoldersModesAndLinksInside) {
  for (auto format : {ArchiveFormat::Zip, ArchiveFormat::TarGz}) {
    TempDir t;
    auto archive = t / (format == ArchiveFormat::Zip ? "mlx.zip" : "mlx.tar.gz");
    std::vector<ArchiveEntry> entries = kEngineTree;
    entries.push_back(ArchiveEntry::symlink("build/lib/libx.so.1", "libx.so"));
    entries.push_back(ArchiveEntry::symlink("build/bin/up", "../lib"));
    // Links through links that stay inside.
    entries.push_back(ArchiveEntry::symlink("build/lib/libx.so.2", "libx.so.1"));
    entries.push_back(ArchiveEntry::symlink("build/bin/lib2", "up/../lib"));
    if (format == ArchiveFormat::TarGz) {
      entries.push_back(ArchiveEntry::hardlink("hard", "build/lib/libx.so"));
      entries.push_back(ArchiveEntry::hardlink("build/lib/hard2", "build/lib/libx.so.2"));
    }
    vurn_test::write_archive(archive, format, entries);
    auto r = unpack_artifact_zip(archive, t / "out");
    ASSERT_TRUE(r) << r.error().text();
    std::set<std::string> want = {"build/",
                                  "build/bin/",
                                  "build/bin/llama-server",
                                  "build/lib/",
                                  "build/lib/libx.so",
                                  "build/lib/libx.so.1 -> libx.so",
                                  "build/bin/up -> ../lib",
                                  "other/",
                                  "other/lib/",
                                  "other/lib/libx.so",
                                  "build/lib/libx.so.2 -> libx.so.1",
                                  "build/bin/lib2 -> up/../lib"};
    if (format == ArchiveFormat::TarGz) want.insert({"hard", "build/lib/hard2 -> libx.so.1"});
    EXPECT_EQ(listing(t / "out"), want);
    EXPECT_EQ(perms(t / "out/build/bin/llama-server"), 0755u);
    EXPECT_EQ(perms(t / "out/other/lib/libx.so"), 0600u);
  }
}

TEST(StructuredUnpack, RefusesEverythingThatLeavesTheFolder) {
  std::string long_target(4097, 'a');
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    bool zip_too;
    const char* needle;
  } cases[] = {
      {"dot-dot", {ArchiveEntry::file("../x", "climb")}, true, "leaves the destination"},
      {"inner dot-dot", {ArchiveEntry::file("a/../../x", "climb")}, true, "leaves the destination"},
      {"absolute", {ArchiveEntry::file("/tmp/vurn-abs-x", "abs")}, true, "leaves the destination"},
      {"link out", {ArchiveEntry::symlink("lib/l", "../../etc/passwd")}, true, "points outside"},
      {"absolute link", {ArchiveEntry::symlink("l", "/etc/passwd")}, true, "points outside"},
      {"long link",
       {ArchiveEntry::symlink("l", long_target)},
       true,
       "symlink target declares 4097 bytes, more than the 4096 byte limit"},
      {"through a link",
       {ArchiveEntry::dir("real/"), ArchiveEntry::symlink("l", "real"), ArchiveEntry::file("l/x", "via link")},
       true,
       "symbolic link"},
      {"chain of links",
       {ArchiveEntry::symlink("l1", "."), ArchiveEntry::symlink("l2", "l1/..")},
       true,
       "points outside"},
      {"chain through a folder's link",
       {ArchiveEntry::dir("a/"), ArchiveEntry::symlink("a/up", ".."), ArchiveEntry::symlink("a/l2", "up/../x")},
       true,
       "points outside"},
      {"link made after the one through it",
       {ArchiveEntry::symlink("l1", "x/.."), ArchiveEntry::symlink("x", ".")},
       true,
       "points outside"},
      {"hard link to a link elsewhere",
       {ArchiveEntry::dir("a/b/"), ArchiveEntry::symlink("a/b/l", "../../x"),
        ArchiveEntry::hardlink("h", "a/b/l")},
       false,
       "hard link h points outside"},
      {"hard link to a chained link",
       {ArchiveEntry::symlink("l1", "x/.."), ArchiveEntry::symlink("x", "."), ArchiveEntry::hardlink("h", "l1")},
       false,
       "hard link h points outside"},
      {"hard link out", {ArchiveEntry::hardlink("h", "../outside")}, false, "points outside"},
      {"hard link absolute", {ArchiveEntry::hardlink("h", "/etc/passwd")}, false, "points outside"},
  };
  for (const auto& c : cases) {
    for (auto format : {ArchiveFormat::Zip, ArchiveFormat::TarGz}) {
      if (format == ArchiveFormat::Zip && !c.zip_too) continue;
      TempDir t;
      vurn_test::write_file(t / "outside", "outside");
      auto archive = t / (format == ArchiveFormat::Zip ? "e.zip" : "e.tar.gz");
      vurn_test::write_archive(archive, format, c.entries);
      auto r = unpack_artifact_zip(archive, t / "dest/engine");
      ASSERT_FALSE(r) << c.what;
      std::string text = r.error().text();
      if (format == ArchiveFormat::Zip) {
        EXPECT_EQ(r.error().kind(), ErrorKind::Other) << c.what;
        EXPECT_EQ(text.rfind("zip extract: ", 0), 0u) << c.what << ": " << text;
      } else {
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.what << ": " << text;
      }
      EXPECT_NE(text.find(c.needle), std::string::npos) << c.what << ": " << text;
      EXPECT_FALSE(fs::exists(t / "dest/x")) << c.what;
      EXPECT_FALSE(fs::exists(t / "x")) << c.what;
      EXPECT_FALSE(fs::exists(t / "real/x")) << c.what;
      EXPECT_EQ(vurn_test::read_file(t / "outside"), "outside");
      if (fs::exists(t / "dest/engine"))
        EXPECT_EQ(escaping_links(t / "dest/engine"), std::vector<std::string>{}) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/vurn-abs-x"));
}

namespace {

std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One entry of a zip written by hand: its bytes as stored, the content they stand for (for the
// checksum) and the sizes it declares, which need not be the true ones.
struct DeclaredEntry {
  std::string name;
  std::string stored;
  std::string content;
  std::uint64_t declared;  // uncompressed size
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  unsigned mode = 0100644;
  std::optional<std::uint64_t> declared_stored;  // compressed size when not the stored bytes'
};

std::string declared_zip(const std::vector<DeclaredEntry>& entries) {
  auto u16 = [](std::string& o, std::uint32_t v) { o += static_cast<char>(v & 0xff), o += static_cast<char>((v >> 8) & 0xff); };
  auto u32 = [&](std::string& o, std::uint32_t v) { u16(o, v & 0xffff), u16(o, v >> 16); };
  std::string out, dir;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto csize = static_cast<std::uint32_t>(e.declared_stored.value_or(e.stored.size()));
    const auto usize = static_cast<std::uint32_t>(e.declared);
    const std::uint32_t crc = crc32_of(e.content);
    u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, e.method), u16(out, 0), u16(out, 0x21), u32(out, crc);
    u32(out, csize), u32(out, usize), u16(out, static_cast<std::uint32_t>(e.name.size())), u16(out, 0);
    out += e.name + e.stored;
    u32(dir, 0x02014b50), u16(dir, (3 << 8) | 20), u16(dir, 20), u16(dir, 0), u16(dir, e.method), u16(dir, 0);
    u16(dir, 0x21), u32(dir, crc), u32(dir, csize), u32(dir, usize), u16(dir, static_cast<std::uint32_t>(e.name.size()));
    u16(dir, 0), u16(dir, 0), u16(dir, 0), u16(dir, 0), u32(dir, e.mode << 16), u32(dir, offset);
    dir += e.name;
  }
  std::string end;
  u32(end, 0x06054b50), u16(end, 0), u16(end, 0), u16(end, static_cast<std::uint32_t>(entries.size()));
  u16(end, static_cast<std::uint32_t>(entries.size())), u32(end, static_cast<std::uint32_t>(dir.size()));
  u32(end, static_cast<std::uint32_t>(out.size())), u16(end, 0);
  return out + dir + end;
}

// Apparent bytes under `dir`, holes included.
std::uint64_t apparent_size(const fs::path& dir) {
  std::uint64_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) n += it->file_size();
  }
  return n;
}

}  // namespace

// A few hundred bytes of zip declare entries of gigabytes: the disk writer once extended files to
// the declared sizes, and a refused archive left what it had written. Each of these is refused,
// and the destination is left empty, by both unpackers.
TEST(UnpackBudget, ZipsDeclaringGigabytesAreRefusedAndLeaveNothing) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const std::string deflated("\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x90\x00", 10);  // "hello hello hello"
  struct Case {
    const char* what;
    std::vector<DeclaredEntry> entries;
  };
  auto stored = [](std::string name, std::string data, std::uint64_t declared) {
    return DeclaredEntry{std::move(name), data, data, declared, 0, 0100644, std::nullopt};
  };
  auto hello3 = [&](std::string name, std::uint64_t declared) {
    return DeclaredEntry{std::move(name), deflated, "hello hello hello", declared, 8, 0100644, std::nullopt};
  };
  const std::string target(20, 'x');
  const Case cases[] = {
      {"a stored file declaring 1 GiB", {stored("engine/llama-server", "hello", 1 * kGiB)}},
      {"a deflated file declaring 2 GiB", {hello3("bin/a", 2 * kGiB)}},
      {"a whole file, then a link declaring 4 GiB",
       {stored("lib/libggml.so", "hello", 5), DeclaredEntry{"lib/link", target, target, 4 * kGiB - 2, 0, 0120777, 4 * kGiB - 2}}},
      {"a whole file, then one declaring 3 GiB", {stored("x", "ok", 2), hello3("big", 3 * kGiB)}},
  };
  for (const auto& c : cases) {
    for (bool flat : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (flat ? ", flattened" : ""));
      TempDir t;
      vurn_test::write_file(t / "e.zip", declared_zip(c.entries));
      ASSERT_LT(fs::file_size(t / "e.zip"), 600u);
      fs::create_directories(t / "dest");
      auto r = flat ? extract_all_flat(t / "e.zip", t / "dest") : unpack_artifact_zip(t / "e.zip", t / "dest");
      EXPECT_FALSE(r);
      EXPECT_EQ(listing(t / "dest"), std::set<std::string>{});
      EXPECT_LT(apparent_size(t.path()), 1u << 20);
    }
  }
}

// The budget counts what the entries' data makes, as it arrives: archives of small files whose
// whole goes past it are refused and leave nothing; within it they unpack whole.
TEST(UnpackBudget, DataPastTheBudgetIsRefusedAndWithinItUnpacks) {
  const std::vector<ArchiveEntry> entries = {ArchiveEntry::file("a", std::string(1 << 20, 'a')),
                                             ArchiveEntry::dir("d"),
                                             ArchiveEntry::file("d/b", std::string(1 << 20, 'b')),
                                             ArchiveEntry::file("d/c", std::string(1 << 20, 'c'))};
  for (auto format : {ArchiveFormat::Zip, ArchiveFormat::TarGz}) {
    for (bool flat : {false, true}) {
      SCOPED_TRACE(std::string(format == ArchiveFormat::Zip ? "zip" : "tar.gz") + (flat ? ", flattened" : ""));
      TempDir t;
      const auto archive = t / (format == ArchiveFormat::Zip ? "e.zip" : "e.tar.gz");
      vurn_test::write_archive(archive, format, entries);
      auto unpack = [&](std::uint64_t budget) {
        return flat ? extract_zip_archive(archive, t / "dest", [](std::string_view) { return true; }, budget)
                    : unpack_artifact_zip(archive, t / "dest", budget);
      };
      auto refused = unpack((3u << 20) - 1);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().text().find("unpacks to more than the 3145727 bytes"), std::string::npos)
          << refused.error().text();
      EXPECT_EQ(listing(t / "dest"), std::set<std::string>{});
      ASSERT_TRUE(unpack(3u << 20));
      EXPECT_EQ(apparent_size(t / "dest"), 3u << 20);
    }
  }
}
