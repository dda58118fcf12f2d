#pragma once

// A small state document that was read whole but doesn't hold what it should.

#include <filesystem>
#include <string_view>

namespace vurn_core::state::files {

// One warning (on `target`) naming the file and why, and the file moved aside as
// "<name>.damaged" (over an earlier one). Its reader counts it as none; the next read finds none,
// and the bytes stay there for a look.
void set_aside_damaged(const std::filesystem::path& path, std::string_view why, std::string_view target);

}  // namespace vurn_core::state::files
