/*
 * Provides the waiting primitives of the runtime: counted permits, a wake-up signal and a shared
 * cancellation flag. Semaphore packs its count and a slow-path bit into one atomic word, so
 * uncontended takes and returns need only a compare-and-swap; acquires that must wait queue under
 * mu_ and are granted permits by whoever gives some back. A dropped Permit returns its count
 * through add_permits. Notify and the tokens keep their flags under the mutex of a WaitCell,
 * change them and wake waiters under that lock, and the arms then poll the flags.
 */
#include "core/runtime/sync.hpp"

namespace vurn_core::runtime {

namespace asio = boost::asio;

// ---- Permit

Permit::Permit(Permit&& o) noexcept : sem_(std::move(o.sem_)), n_(std::exchange(o.n_, 0)) {}

// The permits held so far go back first, or overwriting the fields would lose them; the self check
// keeps a self-move from giving up its own.
Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::move(o.sem_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() noexcept {
  if (sem_ && n_ > 0) sem_->add_permits(n_);
  n_ = 0;
  sem_.reset();
}

void Permit::forget() noexcept {
  n_ = 0;
  sem_.reset();
}

// The semaphore's count does not change, only who gives the permits back. Of 5 held, split(2)
// leaves 3 here; split(5) moves all of them and drops the reference; split(6) and split(0) return
// nothing.
std::optional<Permit> Permit::split(std::size_t n) {
  if (n == 0 || n > n_) return std::nullopt;
  n_ -= n;
  Permit p(sem_, n);
  if (n_ == 0) sem_.reset();
  return p;
}

// ---- Semaphore

struct Semaphore::Request {
  // A queue node that lives in the coroutine frame of its acquire. The queue does not own it, so
  // it must be unlinked before that frame ends. Links and flags change under mu_.
  std::size_t n;
  detail::Waiter* waiter;
  Request* prev = nullptr;
  Request* next = nullptr;
  bool queued = false;
  bool granted = false;
};

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::make_shared<Semaphore>(Private{}, permits);
}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) {
  // Without a lock: a waiter or the close sets kSlow, and then nothing is taken here.
  std::size_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & kSlow) != 0 || s < n) return std::nullopt;
    // A failed exchange reloads s, so both the flag and the count are checked again before the
    // next try.
    if (state_.compare_exchange_weak(s, s - n, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return Permit(shared_from_this(), n);
    }
  }
}

void Semaphore::follow_waiters_locked() noexcept {
  if (closed_ || head_ != nullptr) {
    state_.fetch_or(kSlow, std::memory_order_acq_rel);
  } else {
    state_.fetch_and(~kSlow, std::memory_order_acq_rel);
  }
}

// Serves strictly from the head and stops at the first request that does not fit. With 3 permits
// and requests for 2, 4 and 1, the first is granted and 1 permit is left; the request for 1 stays
// behind the 4.
void Semaphore::grant_locked(detail::Wakeups& wakes) {
  // With waiters kSlow is set: the count changes only under mu_ meanwhile.
  while (head_ != nullptr && head_->n <= count_of(state_.load(std::memory_order_acquire))) {
    Request* r = head_;
    // The permits are taken on the waiter's behalf before it runs, so nobody else can get them in
    // between.
    state_.fetch_sub(r->n, std::memory_order_acq_rel);
    head_ = r->next;
    if (head_ != nullptr) {
      head_->prev = nullptr;
    } else {
      tail_ = nullptr;
    }
    r->queued = false;
    --waiting_;
    r->granted = true;
    r->waiter->wake(wakes);
  }
  follow_waiters_locked();
}

asio::awaitable<std::optional<Permit>> Semaphore::acquire(std::size_t n) {
  detail::Waiter waiter;
  Request req{n, &waiter};
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return std::nullopt;
    if (head_ == nullptr) {
      // Not closed and nobody waits: kSlow is clear, and permits come and go without the lock.
      std::size_t s = state_.load(std::memory_order_acquire);
      // Takes the permits or sets kSlow against the very count that was checked. Permits returned
      // in between make the exchange fail and the count is looked at again, so no return goes
      // unnoticed.
      for (;;) {
        if (s >= n) {
          if (state_.compare_exchange_weak(s, s - n, std::memory_order_acq_rel, std::memory_order_acquire)) {
            co_return Permit(shared_from_this(), n);
          }
          continue;
        }
        // Too few: from here on permits come back through the lock, which grants them in turn.
        if (state_.compare_exchange_weak(s, s | kSlow, std::memory_order_acq_rel, std::memory_order_acquire)) {
          break;
        }
      }
    }
    req.prev = tail_;
    if (tail_ != nullptr) {
      tail_->next = &req;
    } else {
      head_ = &req;
    }
    tail_ = &req;
    req.queued = true;
    ++waiting_;
  }
  // Leaving without the permits (cancelled, closed): step out of the queue, or hand back permits
  // granted in the meantime; either may let the next waiters through.
  struct Leave {
    Semaphore* sem;
    Request& req;
    bool taken = false;
    ~Leave() {
      if (taken) return;
      detail::Wakeups wakes;
      std::lock_guard lk(sem->mu_);
      if (req.queued) {
        if (req.prev != nullptr) {
          req.prev->next = req.next;
        } else {
          sem->head_ = req.next;
        }
        if (req.next != nullptr) {
          req.next->prev = req.prev;
        } else {
          sem->tail_ = req.prev;
        }
        req.queued = false;
        --sem->waiting_;
      } else if (req.granted) {
        // Added directly because mu_ is already held here; add_permits could try to lock it again.
        sem->state_.fetch_add(req.n, std::memory_order_acq_rel);
      }
      // With 1 permit free and requests for 3 and then 1 queued, the departure of the first lets
      // the second through.
      if (!sem->closed_) {
        sem->grant_locked(wakes);
      } else {
        sem->follow_waiters_locked();
      }
    }
  } leave{this, req};
  for (;;) {
    co_await waiter.wait();
    std::lock_guard lk(mu_);
    // Checked before closed_, so permits granted just before a close are still delivered. On
    // either return lk unlocks before the destructor of leave runs, which may lock mu_ itself.
    if (req.granted) {
      leave.taken = true;
      co_return Permit(shared_from_this(), n);
    }
    if (closed_) co_return std::nullopt;
  }
}

void Semaphore::add_permits(std::size_t n) {
  std::size_t s = state_.load(std::memory_order_acquire);
  while ((s & kSlow) == 0) {
    if (state_.compare_exchange_weak(s, s + n, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  }
  // A waiter may take them.
  detail::Wakeups wakes;
  std::lock_guard lk(mu_);
  // Right even if kSlow was cleared before the lock was taken: the addition is atomic and the
  // grant then finds an empty queue.
  state_.fetch_add(n, std::memory_order_acq_rel);
  if (!closed_) {
    grant_locked(wakes);
  } else {
    follow_waiters_locked();
  }
}

std::size_t Semaphore::available() const { return count_of(state_.load(std::memory_order_acquire)); }

// Requests are woken but not unlinked; each acquire removes its own on the way out. Holding mu_
// keeps the nodes alive during the walk.
void Semaphore::close() {
  detail::Wakeups wakes;
  std::lock_guard lk(mu_);
  closed_ = true;
  follow_waiters_locked();
  for (Request* r = head_; r != nullptr; r = r->next) r->waiter->wake(wakes);
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- Notify

void Notify::notify_one() {
  detail::Wakeups wakes;
  std::lock_guard lk(cell_.mu);
  stored_ = true;
  cell_.wake_locked(wakes);
}

std::uint64_t Notify::generation() const {
  std::lock_guard lk(cell_.mu);
  return generation_;
}

// The generation is compared first, so a waiter released by notify_waiters leaves a stored wake-up
// for someone else: with since 4 and generation_ 5 it returns true and stored_ stays as it was.
bool Notify::try_take(std::uint64_t since) {
  std::lock_guard lk(cell_.mu);
  if (generation_ != since) return true;
  return std::exchange(stored_, false);
}

asio::awaitable<void> Notify::notified() {
  // The wait counts from here, where the arm reads the generation, not from the moment the
  // awaitable was created.
  NotifiedArm arm(*this);
  co_await select(arm);
}

void Notify::notify_waiters() {
  // Every wait begun before this call gets through; later ones are not affected.
  detail::Wakeups wakes;
  std::lock_guard lk(cell_.mu);
  ++generation_;
  cell_.wake_locked(wakes);
}

// ---- CancellationToken

CancellationToken::CancellationToken() : st_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<detail::CancelState>> children;
  {
    detail::Wakeups wakes;
    std::lock_guard lk(st_->mu);
    if (st_->cancelled) return;
    st_->cancelled = true;
    st_->wake_locked(wakes);
    children.swap(st_->children);
  }
  // Children are cancelled after the parent's lock is released, so this recursion never holds two
  // token locks at once. Expired children are skipped.
  for (auto& w : children) {
    if (auto c = w.lock()) CancellationToken(std::move(c)).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(st_->mu);
  return st_->cancelled;
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto st = st_;
  auto ready = [&st] { return st->cancelled; };
  co_await st->wait(ready);
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  bool cancel_now = false;
  {
    std::lock_guard lk(st_->mu);
    if (st_->cancelled) {
      // A cancelled parent has already handed out its list, so a child added now would never be
      // reached; it is cancelled directly instead.
      cancel_now = true;
    } else {
      // Drops entries of children that are gone, so that a long-lived parent does not collect them
      // without end.
      std::erase_if(st_->children, [](const auto& w) { return w.expired(); });
      st_->children.push_back(c.st_);
    }
  }
  if (cancel_now) c.cancel();
  return c;
}

bool CancelledArm::poll() {
  std::lock_guard lk(st_->mu);
  return st_->cancelled;
}

}  // namespace vurn_core::runtime
