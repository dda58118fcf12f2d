/*
 * Ties signal names to their slots and looks values up by name. An unknown name and an absent
 * value both reach scalar_compare as null, so a condition on either is false.
 */
#include "core/routing/signals.hpp"

namespace vurn_core::routing {

namespace {

// The order must match the Signal enum, since signal_named casts the index: "device.temp_c" at
// index 2 becomes Signal::TempC.
constexpr std::array<std::string_view, kSignalCount> kNames = {
    "device.cpu_pct", "device.ram_headroom_gb", "device.temp_c", "device.disk_free_gb",
    "device.gpu_pct", "device.power",           "llm.tok_s",     "llm.ttft_ms"};

}  // namespace

std::optional<Signal> signal_named(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Signal>(i);
  }
  return std::nullopt;
}

const Scalar* Signals::find(std::string_view name) const noexcept {
  auto s = signal_named(name);
  return s ? get(*s) : nullptr;
}

bool Signals::empty() const noexcept { return size() == 0; }

std::size_t Signals::size() const noexcept {
  std::size_t n = 0;
  for (const auto& v : values_) n += v.has_value() ? 1 : 0;
  return n;
}

bool condition_holds(const policy::Condition& c, const Signals& signals) noexcept {
  return scalar_compare(signals.find(c.signal), c.op, c.value);
}

}  // namespace vurn_core::routing
