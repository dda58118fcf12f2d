#pragma once

// Queues between tasks: a bounded channel (many senders, one receiver, a send waits while it is
// full), an unbounded one (a send never waits) and a one-shot reply slot.
//
// When every sender is gone the receiver still gets every buffered message, then the end of the
// stream (an empty optional). When the receiver is gone (or closed) every send fails; a closed
// receiver still drains what was buffered before.

#include "core/runtime/select.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/wait.hpp"

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vurn_core::runtime {

enum class TrySend { Sent, Full, Closed };

namespace detail {

class ChannelCore : public WaitCell {
 public:
  // capacity 0: unbounded.
  explicit ChannelCore(std::size_t capacity);

  void add_sender();
  void drop_sender();
  bool receiver_closed() const;
  // Waits for a free slot of a bounded channel; nothing once the receiver is closed.
  boost::asio::awaitable<std::optional<Permit>> reserve();
  std::optional<Permit> try_reserve();
  // Gives back the slot of a message that was taken.
  void release_slot();
  // The same for `n` messages.
  void release_slots(std::size_t n);
  // Waits until the receiver is closed or gone.
  boost::asio::awaitable<void> wait_closed();
  // Marks the receiver closed; with mu held. Wakes everybody (through `wakes`).
  void close_locked(Wakeups& wakes);

  const std::size_t capacity;
  std::size_t senders = 1;   // guarded by mu
  bool closed = false;       // guarded by mu: no more sends
  std::size_t length = 0;    // guarded by mu
  std::size_t wake_at = 1;   // guarded by mu: the queue length whose send wakes the receiver

 private:
  std::shared_ptr<Semaphore> slots_;
};

// The messages waiting in a channel, in order: a ring of slots that grows as the queue does and
// is let go when a queue of more than `kKeptSlots` empties, so that a message sent and taken costs no allocation
// of its own (a deque takes and frees a block for each message of a few hundred bytes, on two threads, which no
// allocator's per-thread cache serves).
template <class T>
class MessageRing {
 public:
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  T& front() noexcept { return *slots_[head_]; }
  void push_back(T&& v) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
  }
  void pop_front() noexcept {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
    }
  }
  // The same, keeping the storage however large: for a batch taken whole (Receiver::take_all),
  // whose storage goes back to the channel for the next messages.
  void pop_front_keeping_storage() noexcept {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0) head_ = 0;
  }
  // Lets go of the storage of an empty ring.
  void release_storage() noexcept {
    if (count_ == 0) std::vector<std::optional<T>>().swap(slots_);
  }
  void swap(MessageRing& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(count_, o.count_);
  }
  void clear() noexcept { MessageRing().swap(*this); }

 private:
  static constexpr std::size_t kKeptSlots = 64;
  void grow() {
    std::vector<std::optional<T>> next(slots_.empty() ? 2 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) next[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    slots_.swap(next);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <class T>
struct ChannelState : ChannelCore {
  using ChannelCore::ChannelCore;
  MessageRing<T> queue;

  enum Take { Nothing, Took, Ended };
  // With mu held.
  Take take_locked(std::optional<T>& out) {
    if (!queue.empty()) {
      out.emplace(std::move(queue.front()));
      queue.pop_front();
      --length;
      return Took;
    }
    if (senders == 0 || closed) return Ended;
    return Nothing;
  }
  // With mu held. Only the send that brings the queue to `wake_at` messages wakes: the one
  // receiver waits only on an empty queue, so the sends before that find it asleep by its own
  // choice and those after it find it woken.
  bool push_locked(T&& v, Wakeups& wakes) {
    if (closed) return false;
    queue.push_back(std::move(v));
    if (++length == wake_at) wake_locked(wakes);
    return true;
  }
};

}  // namespace detail

template <class T>
class Receiver;

// Messages taken together from a channel (Receiver::take_all), read with front() and
// pop_front_keeping_storage().
template <class T>
using MessageBatch = detail::MessageRing<T>;

// The receiving end, shared by the bounded and the unbounded channel.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next message, or nothing at the end of the stream.
  boost::asio::awaitable<std::optional<T>> recv() {
    std::optional<T> out;
    bool took = false;
    auto st = st_;
    auto ready = [&] {
      auto r = st->take_locked(out);
      took = r == detail::ChannelState<T>::Took;
      return r != detail::ChannelState<T>::Nothing;
    };
    co_await st->wait(ready);
    if (took) st->release_slot();
    co_return out;
  }

  // A message if one is buffered now.
  std::optional<T> try_recv() {
    std::optional<T> out;
    bool took = false;
    {
      std::lock_guard lk(st_->mu);
      took = st_->take_locked(out) == detail::ChannelState<T>::Took;
    }
    if (took) st_->release_slot();
    return out;
  }

  // Every message buffered now, in the order sent, into `batch`, which comes empty, in one step
  // under the lock: the channel keeps the storage of `batch` for the next messages in exchange, so
  // that messages taken in batches that alternate between the two cost no allocation.
  void take_all(MessageBatch<T>& batch) {
    std::size_t n = 0;
    {
      std::lock_guard lk(st_->mu);
      batch.swap(st_->queue);
      n = batch.size();
      st_->length -= n;
    }
    st_->release_slots(n);
  }
  // Lets go of the queue's storage when it is empty (once the batches stop).
  void release_storage() {
    std::lock_guard lk(st_->mu);
    st_->queue.release_storage();
  }

  // True when no message is buffered and none can come any more.
  bool is_finished() const {
    std::lock_guard lk(st_->mu);
    return st_->queue.empty() && (st_->senders == 0 || st_->closed);
  }
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->length;
  }

  // From now on a waiting receive is woken only once `n` messages are queued (1, as it starts: by
  // the first message into an empty queue); the end of the stream still wakes it at once. For a
  // receiver that also looks on a timer of its own and takes messages in batches.
  void wake_when_queued(std::size_t n) {
    std::lock_guard lk(st_->mu);
    st_->wake_at = n == 0 ? 1 : n;
  }

  // Refuses further sends; what is buffered can still be received.
  void close() {
    detail::Wakeups wakes;
    std::lock_guard lk(st_->mu);
    st_->close_locked(wakes);
  }

  const std::shared_ptr<detail::ChannelState<T>>& state() const noexcept { return st_; }

 private:
  void drop() {
    if (!st_) return;
    detail::MessageRing<T> rest;
    {
      detail::Wakeups wakes;
      std::lock_guard lk(st_->mu);
      st_->close_locked(wakes);
      rest.swap(st_->queue);
      st_->length = 0;
    }
    rest.clear();  // outside the lock: messages may hold permits or other senders
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// Completes with the next message (`value`) or the end of the stream (`value` empty).
template <class T>
class RecvArm final : public detail::CellArm {
 public:
  explicit RecvArm(Receiver<T>& rx) : CellArm(*rx.state()), st_(rx.state().get()) {}

  std::optional<T> value;

  bool poll() override {
    value.reset();
    typename detail::ChannelState<T>::Take r;
    {
      std::lock_guard lk(st_->mu);
      r = st_->take_locked(value);
    }
    if (r == detail::ChannelState<T>::Took) st_->release_slot();
    return r != detail::ChannelState<T>::Nothing;
  }

 private:
  detail::ChannelState<T>* st_;
};

namespace detail {

template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}
  SenderBase(const SenderBase& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : st_(std::move(o.st_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderBase() {
    if (st_) st_->drop_sender();
  }

  explicit operator bool() const noexcept { return st_ != nullptr; }
  // True once the receiver is closed or gone.
  bool is_closed() const { return st_->receiver_closed(); }
  boost::asio::awaitable<void> closed() const { return st_->wait_closed(); }

 protected:
  std::shared_ptr<ChannelState<T>> st_;
};

}  // namespace detail

// The sending end of a bounded channel; copy it for more senders.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for room; false when the receiver is gone (the message is dropped).
  boost::asio::awaitable<bool> send(T value) {
    auto st = this->st_;
    std::optional<Permit> slot = co_await st->reserve();
    if (!slot) co_return false;
    detail::Wakeups wakes;
    std::lock_guard lk(st->mu);
    if (!st->push_locked(std::move(value), wakes)) co_return false;
    slot->forget();  // the receiver gives the slot back when it takes the message
    co_return true;
  }

  // Never waits; the value is moved from only when it was sent.
  TrySend try_send(T&& value) {
    auto slot = this->st_->try_reserve();
    detail::Wakeups wakes;
    std::lock_guard lk(this->st_->mu);
    if (this->st_->closed) return TrySend::Closed;
    if (!slot) return TrySend::Full;
    this->st_->push_locked(std::move(value), wakes);
    slot->forget();
    return TrySend::Sent;
  }
  TrySend try_send(const T& value)
    requires std::copy_constructible<T>
  {
    T copy = value;
    return try_send(std::move(copy));
  }

  std::size_t capacity() const noexcept { return this->st_->capacity; }
};

// The sending end of an unbounded channel; copy it for more senders.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Never waits; false when the receiver is gone (the message is dropped).
  bool send(T value) {
    detail::Wakeups wakes;
    std::lock_guard lk(this->st_->mu);
    return this->st_->push_locked(std::move(value), wakes);
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

// ---- one-shot reply slot

namespace detail {

struct OneshotCore : WaitCell {
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
struct OneshotState : OneshotCore {
  std::optional<T> value;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false when the receiver is gone (or it was sent before).
  bool send(T value) {
    if (!st_) return false;
    bool ok = false;
    {
      detail::Wakeups wakes;
      std::lock_guard lk(st_->mu);
      if (!st_->receiver_gone) {
        st_->value.emplace(std::move(value));
        ok = true;
      }
      st_->sender_gone = true;
      st_->wake_locked(wakes);
    }
    st_.reset();
    return ok;
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->receiver_gone;
  }

 private:
  void drop() {
    if (!st_) return;
    detail::Wakeups wakes;
    std::lock_guard lk(st_->mu);
    st_->sender_gone = true;
    st_->wake_locked(wakes);
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or nothing when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    auto ready = [&st] { return st->sender_gone; };
    co_await st->wait(ready);
    std::lock_guard lk(st->mu);
    co_return std::exchange(st->value, std::nullopt);
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(st_->mu);
    return std::exchange(st_->value, std::nullopt);
  }

  const std::shared_ptr<detail::OneshotState<T>>& state() const noexcept { return st_; }

 private:
  void drop() {
    if (!st_) return;
    std::optional<T> rest;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_gone = true;
      rest.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace vurn_core::runtime
