// The mount table as the kernel lists it: every disk read has an absolute mount point and a file
// system type, and choosing among them never goes out of range.
#include "fuzz/fuzz.hpp"
#include "core/telemetry/device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vurn_core::telemetry::device;
  const auto mounts = parse_mountinfo(vurn_fuzz::text(data, size));
  for (const auto& m : mounts) {
    if (m.mount_point.empty() || m.mount_point[0] != '/' || m.fs_type.empty()) vurn_fuzz::fault("bad mount", m.mount_point);
  }
  if (auto i = choose_mount(mounts, "/home/u/.local/share/tessaryn", std::nullopt); i && *i >= mounts.size()) {
    vurn_fuzz::fault("chosen mount out of range");
  }
  return 0;
}
