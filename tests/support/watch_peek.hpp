#pragma once

// A look at a watch receiver from outside: whether it has a version it has not seen, without
// marking that version seen.

#include "core/runtime/watch.hpp"

namespace vurn_test {

// A copy of the receiver starts where the receiver stands; the copy is polled the way select
// polls a receiver, so only the copy's mark moves.
template <class T>
bool has_unseen(const vurn_core::runtime::WatchReceiver<T>& rx) {
  vurn_core::runtime::WatchReceiver<T> copy = rx;
  vurn_core::runtime::ChangedArm arm(copy);
  return arm.poll() && arm.changed;
}

}  // namespace vurn_test
