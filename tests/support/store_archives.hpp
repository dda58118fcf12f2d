#pragma once

// Builds small zip and tar.gz archives for the artifact store tests: files with modes, folders,
// symbolic and hard links, and names no safe unpacker may follow ("../x", "/abs").

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace vurn_test {

struct ArchiveEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string data;  // file contents
  Type type = Type::File;
  unsigned mode = 0644;
  std::string link;  // target of a symbolic or hard link

  static ArchiveEntry file(std::string name, std::string data, unsigned mode = 0644) {
    return {std::move(name), std::move(data), Type::File, mode, {}};
  }
  static ArchiveEntry dir(std::string name) { return {std::move(name), {}, Type::Dir, 0755, {}}; }
  static ArchiveEntry symlink(std::string name, std::string target) {
    return {std::move(name), {}, Type::Symlink, 0777, std::move(target)};
  }
  static ArchiveEntry hardlink(std::string name, std::string target) {
    return {std::move(name), {}, Type::Hardlink, 0644, std::move(target)};
  }
};

enum class ArchiveFormat { Zip, TarGz, Tar };

// Writes the entries, in order, as an archive at `path`. Aborts the test program on failure.
void write_archive(const std::filesystem::path& path, ArchiveFormat format,
                   const std::vector<ArchiveEntry>& entries);

// The same archive in memory.
std::string archive_bytes(ArchiveFormat format, const std::vector<ArchiveEntry>& entries);

// Whole-file helpers.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);

}  // namespace vurn_test
