#pragma once

// Test helpers for files: a file's whole content, and a file written with given bytes.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vurn_test {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `bytes` to `p` (its folders made first), replacing what was there.
inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace vurn_test
