#pragma once

// The routing signals: named measurements of the device and of its language-model engine that
// rule conditions compare against. The telemetry round turns each metrics sample into a new
// Signals value and publishes it whole; requests read the latest one without waiting.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/foundation/guarded.hpp"
#include "core/policy/document.hpp"

namespace vurn_core::routing {

using policy::Scalar;

// Every signal name conditions can use; a condition on any other name never holds.
enum class Signal : std::uint8_t { CpuPct, RamHeadroomGb, TempC, DiskFreeGb, GpuPct, Power, TokS, TtftMs };
inline constexpr std::size_t kSignalCount = 8;

// The signal named "device.cpu_pct", "device.ram_headroom_gb", ... "llm.ttft_ms"; none for others.
std::optional<Signal> signal_named(std::string_view name) noexcept;

// The signal values of one telemetry round. A signal whose value is unknown is absent.
class Signals {
 public:
  const Scalar* find(std::string_view name) const noexcept;
  const Scalar* get(Signal s) const noexcept {
    const auto& v = values_[static_cast<std::size_t>(s)];
    return v ? &*v : nullptr;
  }
  void set(Signal s, Scalar value) { values_[static_cast<std::size_t>(s)] = std::move(value); }
  bool empty() const noexcept;
  std::size_t size() const noexcept;
  bool operator==(const Signals&) const = default;

 private:
  std::array<std::optional<Scalar>, kSignalCount> values_;
};

// The latest published signals; empty before the first telemetry round.
using PublishedSignals = Published<Signals>;

// The signals of a telemetry round's metrics sample (any record with the metrics message's field
// names): cpu and ram headroom always; temperature, free disk, GPU load and time to first token
// when 0 or more; the power source when the sample has one; the token rate when above 0 (so a NaN
// is absent everywhere).
template <class Sample>
Signals routing_signals(const Sample& m) {
  Signals s;
  s.set(Signal::CpuPct, static_cast<double>(m.cpu_usage));
  s.set(Signal::RamHeadroomGb, static_cast<double>(m.ram_headroom_gb));
  if (m.temperature_celsius >= 0) s.set(Signal::TempC, static_cast<double>(m.temperature_celsius));
  if (m.storage_available_gb >= 0) s.set(Signal::DiskFreeGb, static_cast<double>(m.storage_available_gb));
  if (m.gpu_usage >= 0) s.set(Signal::GpuPct, static_cast<double>(m.gpu_usage));
  if (m.power) s.set(Signal::Power, std::string(*m.power));
  if (m.tokens_per_second > 0) s.set(Signal::TokS, static_cast<double>(m.tokens_per_second));
  if (m.ttft_ms >= 0) s.set(Signal::TtftMs, static_cast<double>(m.ttft_ms));
  return s;
}

// Compares a signal's value (null when absent) with a condition's value: false when absent; the
// orderings only between numbers; "==" false and "!=" true between different kinds; NaN equals
// nothing.
inline bool scalar_compare(const Scalar* s, policy::ConditionOp op, const Scalar& v) noexcept {
  using policy::ConditionOp;
  if (!s) return false;
  const double* a = std::get_if<double>(s);
  const double* b = std::get_if<double>(&v);
  if (a && b) {
    switch (op) {
      case ConditionOp::Lt: return *a < *b;
      case ConditionOp::Le: return *a <= *b;
      case ConditionOp::Gt: return *a > *b;
      case ConditionOp::Ge: return *a >= *b;
      case ConditionOp::Eq: return *a == *b;
      case ConditionOp::Ne: return !(*a == *b);
    }
  }
  if (op != ConditionOp::Eq && op != ConditionOp::Ne) return false;
  bool equal = false;
  if (s->index() == v.index()) {
    if (const bool* x = std::get_if<bool>(s)) {
      equal = *x == std::get<bool>(v);
    } else {
      equal = std::get<std::string>(*s) == std::get<std::string>(v);
    }
  }
  return op == ConditionOp::Eq ? equal : !equal;
}
bool condition_holds(const policy::Condition& condition, const Signals& signals) noexcept;

}  // namespace vurn_core::routing
