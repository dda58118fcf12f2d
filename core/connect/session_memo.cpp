/*
 * Keeps the outcome of the latest listing and a count of its flips behind one mutex, so a reader
 * gets a time and a result that belong together.
 */
#include "core/connect/session_memo.hpp"

namespace vurn_core::connect {

void SessionProbe::note(bool failed, runtime::Instant at) {
  std::lock_guard lock(mu_);
  // The first report sets the baseline and isn't counted as a flip.
  if (at_ && failed_ != failed) ++changes_;
  at_ = at;
  failed_ = failed;
}

std::optional<bool> SessionProbe::failed_within(runtime::Instant now, runtime::Duration within) const {
  std::lock_guard lock(mu_);
  if (!at_ || (*at_ <= now && now - *at_ >= within)) return std::nullopt;
  return failed_;
}

std::uint64_t SessionProbe::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

}  // namespace vurn_core::connect
