/*
 * Turns process signals into a queue that tasks can await. A handler on a strand appends each
 * signal number to shared state and wakes waiters; recv, try_recv and SignalArm take the oldest
 * under the same mutex, so a number reaches one reader.
 */
#include "core/runtime/signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

namespace vurn_core::runtime {

namespace asio = boost::asio;

namespace detail {

struct SignalState::Io {
  explicit Io(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), set(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::signal_set set;
};

SignalState::~SignalState() = default;

namespace {

void arm(const std::shared_ptr<SignalState>& st) {
  // The handler holds the state, keeping it alive past the stream while a wait is pending.
  st->io->set.async_wait([st](const boost::system::error_code& ec, int sig) {
    if (ec) return;  // cancelled: the stream is gone
    {
      // Declared before the lock, so destroyed after the mutex is released.
      detail::Wakeups wakes;
      std::lock_guard lk(st->mu);
      st->pending.push_back(sig);
      st->wake_locked(wakes);
    }
    arm(st);
  });
}

}  // namespace
}  // namespace detail

SignalStream::SignalStream(const asio::any_io_executor& ex, std::initializer_list<int> signals)
    : st_(std::make_shared<detail::SignalState>()) {
  asio::any_io_executor base = ex;
  // Given a strand, takes the executor beneath it, so strands do not nest.
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) base = s->get_inner_executor();
  st_->io = std::make_unique<detail::SignalState::Io>(base);
  // Registered before the first wait starts; the set queues a signal that arrives in between.
  for (int sig : signals) st_->io->set.add(sig);
  asio::post(st_->io->strand, [st = st_] { detail::arm(st); });
}

SignalStream::~SignalStream() {
  if (!st_) return;
  // The signal set is only touched on its strand; the pending wait holds the state until then.
  asio::post(st_->io->strand, [st = st_] {
    boost::system::error_code ignored;
    st->io->set.cancel(ignored);
    st->io->set.clear(ignored);
  });
}

asio::awaitable<int> SignalStream::recv() {
  SignalArm arm(*this);
  co_await select(arm);
  // With one enabled arm, select returns only after poll has filled value.
  co_return *arm.value;
}

std::optional<int> SignalStream::try_recv() {
  std::lock_guard lk(st_->mu);
  if (st_->pending.empty()) return std::nullopt;
  int sig = st_->pending.front();
  st_->pending.pop_front();
  return sig;
}

bool SignalArm::poll() {
  std::lock_guard lk(st_->mu);
  if (st_->pending.empty()) return false;
  value = st_->pending.front();
  st_->pending.pop_front();
  return true;
}

}  // namespace vurn_core::runtime
