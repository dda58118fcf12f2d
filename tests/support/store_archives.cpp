#include "tests/support/store_archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace vurn_test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const char* what, archive* a) {
  std::fprintf(stderr, "archive fixture: %s: %s\n", what, a ? archive_error_string(a) : "");
  std::abort();
}

}  // namespace

std::string archive_bytes(ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  switch (format) {
    case ArchiveFormat::Zip:
      archive_write_set_format_zip(a);
      break;
    case ArchiveFormat::TarGz:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_gzip(a);
      break;
    case ArchiveFormat::Tar:
      archive_write_set_format_pax_restricted(a);
      break;
  }
  std::size_t cap = 1 << 20;
  for (const auto& e : entries) cap += e.data.size() + e.link.size() + 1024;
  std::string buf(cap, '\0');
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) die("open", a);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.type) {
      case ArchiveEntry::Type::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Type::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case ArchiveEntry::Type::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case ArchiveEntry::Type::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        archive_entry_set_size(en, 0);
        break;
    }
    archive_entry_set_perm(en, e.mode);
    if (archive_write_header(a, en) < ARCHIVE_WARN) die("header", a);
    if (e.type == ArchiveEntry::Type::File && !e.data.empty()) {
      if (archive_write_data(a, e.data.data(), e.data.size()) < 0) die("data", a);
    }
    archive_entry_free(en);
  }
  if (archive_write_close(a) != ARCHIVE_OK) die("close", a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

void write_archive(const fs::path& path, ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  write_file(path, archive_bytes(format, entries));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace vurn_test
