#pragma once

// Streams of process signals (SIGINT, SIGTERM, SIGHUP...) for the runtime. Each delivery is queued
// for the stream; a stream can be awaited or used as a select arm.

#include "core/runtime/select.hpp"
#include "core/runtime/wait.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>

namespace vurn_core::runtime {

namespace detail {
struct SignalState : WaitCell {
  std::deque<int> pending;  // guarded by mu
  struct Io;
  std::unique_ptr<Io> io;
  ~SignalState();
};
}  // namespace detail

class SignalStream {
 public:
  // Starts catching `signals` for this stream (they no longer end the process).
  SignalStream(const boost::asio::any_io_executor& ex, std::initializer_list<int> signals);
  SignalStream(SignalStream&&) noexcept = default;
  SignalStream& operator=(SignalStream&&) noexcept = default;
  ~SignalStream();

  // The next signal delivered (waits for one).
  boost::asio::awaitable<int> recv();
  std::optional<int> try_recv();

  const std::shared_ptr<detail::SignalState>& state() const noexcept { return st_; }

 private:
  std::shared_ptr<detail::SignalState> st_;
};

// Completes with the next signal of the stream (`value`).
class SignalArm final : public detail::CellArm {
 public:
  explicit SignalArm(SignalStream& s) : CellArm(*s.state()), st_(s.state().get()) {}
  std::optional<int> value;
  bool poll() override;

 private:
  detail::SignalState* st_;
};

}  // namespace vurn_core::runtime
