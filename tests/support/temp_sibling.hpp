#pragma once

// The name counter of the atomic writer's temporary siblings, read the way anyone outside the
// writer sees it: from the name of a sibling ("<file>.<pid>.<counter>.tmp").

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/foundation/atomic.hpp"

namespace vurn_test {

// The counter that this process's next temporary sibling takes: one sibling is made in `dir` and
// removed again, and the next comes after it.
inline std::uint64_t next_temp_counter(const std::filesystem::path& dir) {
  auto probe = vurn_core::write_temp_sibling(dir / "counter-probe", "", false, false);
  if (!probe) {
    ADD_FAILURE() << "no temporary sibling in " << dir << ": " << probe.error().text();
    return 0;
  }
  std::error_code ec;
  std::filesystem::remove(probe->path, ec);
  const std::string name = probe->path.filename().string();
  const auto end = name.rfind(".tmp");
  const auto start = name.rfind('.', end - 1) + 1;
  return std::stoull(name.substr(start, end - start)) + 1;
}

}  // namespace vurn_test
