// What the GPU watch reads from outside: nvidia-smi's lines, the DRM busy files' numbers, the
// breaker keys and provider addresses the connectivity watch turns into probe targets, and the
// RFC 3339 times of analytics events. Every figure stays within -1..100.
#include <cmath>
#include <filesystem>

#include "fuzz/fuzz.hpp"
#include "core/reporting/metrics.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/telemetry/gpu_watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gw = vurn_core::telemetry::gpu_watch;
  const std::string_view text = vurn_fuzz::text(data, size);
  gw::CycleReader cycles;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (const auto f = cycles.feed(line); f && !(*f == -1.0F || (*f >= 0 && *f <= 100))) {
      vurn_fuzz::fault("cycle figure out of range", line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  (void)gw::is_drm_card_name(text);
  (void)vurn_core::telemetry::analytics::parse_rfc3339(text);
  namespace dm = vurn_core::reporting::metrics;
  if (auto t = dm::probe_target_for_url(text); t && t->host.empty()) vurn_fuzz::fault("empty probe host", text);
  if (auto t = dm::probe_target_for_destination(text); t && t->host.empty()) vurn_fuzz::fault("empty probe host", text);
  return 0;
}
