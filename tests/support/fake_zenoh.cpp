/*
 * Connects sessions in memory: a put by one is recorded and handed to the matching subscribers of
 * the others. Sessions from connect() and opener() hold the same State, whose mutex guards the
 * lists, the counters and the switches that make calls fail or hang. A put copies its switches
 * under the lock and acts on them after letting it go, because it may then wait without end.
 * Closing or destroying a session drops its subscriptions.
 */
#include "tests/support/fake_zenoh.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/core.h>

#include "core/runtime/channel.hpp"
#include "core/transport/zenoh/keyexpr.hpp"

namespace vurn_test {

namespace rt = vurn_core::runtime;
namespace tp = vurn_core::transport;
using vurn_core::CoreError;
using vurn_core::Result;

struct FakeZenoh::State {
  struct Subscriber {
    std::size_t session = 0;
    std::string expr;
    rt::UnboundedSender<tp::Sample> tx;
  };

  mutable std::mutex mu;
  std::vector<Put> puts;
  std::vector<tp::zenoh::config::Config> opened;
  // Grows with opened, failed opens included. Sessions from connect() take an id too but are not
  // listed, so the first entry need not be 1.
  std::vector<std::size_t> opened_ids;  // the session id of each entry of `opened`
  std::vector<Subscriber> subscribers;
  // Starts at 1 because publish() delivers as sender 0, which is no session's id and so reaches
  // every matching subscriber.
  std::size_t next_session = 1;
  std::size_t closes = 0;
  std::size_t closes_begun = 0;  // close calls made, hung ones too
  bool router_up = true;
  std::optional<std::string> open_error;
  std::optional<std::string> put_error;
  std::optional<std::string> subscribe_error;
  bool end_subscriptions = false;
  bool hang_puts = false;
  bool hang_close = false;
  std::size_t hung_puts = 0;  // puts waiting now
  std::vector<Put> hanging;   // and what they put, in the order they began

  // Takes mu itself, so a caller must not hold it: one thread cannot lock a std::mutex twice. A
  // session does not hear its own puts.
  void deliver(std::size_t from, const std::string& key, const std::string& payload) {
    std::lock_guard lk(mu);
    for (auto& s : subscribers) {
      if (s.session != from && vurn_core::transport::zenoh::keyexpr::matches(s.expr, key)) {
        s.tx.send(tp::Sample{key, payload});
      }
    }
  }
};

namespace {

// Ends only when the waiting task is cancelled, since nothing is ever sent.
rt::Task<void> wait_forever() {
  auto [tx, rx] = rt::oneshot<int>();
  auto held = std::move(tx);  // kept alive by this frame, so the receive never ends by itself
  co_await rx.recv();
}

class FakeSession final : public tp::Session {
 public:
  FakeSession(std::shared_ptr<FakeZenoh::State> st, std::size_t id) : st_(std::move(st)), id_(id) {}
  ~FakeSession() override { end_subscriptions(); }

  rt::Task<Result<void, CoreError>> put(std::string key, std::string payload) override {
    if (!vurn_core::transport::zenoh::keyexpr::is_valid(key)) {
      co_return vurn_core::fail(CoreError::zenoh(fmt::format("invalid key expression {}", key)));
    }
    bool hang = false;
    std::optional<std::string> error;
    {
      // The switches are read once per put: hang_puts(false) frees no put that already waits. A
      // hang wins over an error.
      std::lock_guard lk(st_->mu);
      hang = st_->hang_puts;
      error = st_->put_error;
    }
    if (hang) {
      {
        std::lock_guard lk(st_->mu);
        ++st_->hung_puts;
        st_->hanging.push_back({key, payload});
      }
      // Its destructor runs when the hung put is cancelled and takes the put off the books. It
      // searches by value, as other puts may have come or gone meanwhile.
      struct Leave {
        FakeZenoh::State* st;
        FakeZenoh::Put put;
        ~Leave() {
          std::lock_guard lk(st->mu);
          --st->hung_puts;
          auto it = std::find(st->hanging.begin(), st->hanging.end(), put);
          if (it != st->hanging.end()) st->hanging.erase(it);
        }
      } leave{st_.get(), {key, payload}};
      co_await wait_forever();
    }
    if (error) co_return vurn_core::fail(CoreError::zenoh(*error));
    {
      // Recorded before delivery, so whoever receives the sample already finds it in puts().
      // Failed puts and cancelled hung ones do not get this far.
      std::lock_guard lk(st_->mu);
      st_->puts.push_back({key, payload});
    }
    st_->deliver(id_, key, payload);
    co_return Result<void, CoreError>{};
  }

  rt::Task<Result<tp::SampleReceiver, CoreError>> subscribe(std::string key_expr) override {
    if (!vurn_core::transport::zenoh::keyexpr::is_valid(key_expr)) {
      co_return vurn_core::fail(CoreError::zenoh(fmt::format("invalid key expression {}", key_expr)));
    }
    auto [tx, rx] = rt::unbounded_channel<tp::Sample>();
    std::optional<std::string> error;
    {
      // The subscriber is listed before the receiver is returned, so samples put in between wait
      // in the channel.
      std::lock_guard lk(st_->mu);
      error = st_->subscribe_error;
      // An ended subscription: its sender is dropped here.
      if (!error && !st_->end_subscriptions) st_->subscribers.push_back({id_, key_expr, std::move(tx)});
    }
    if (error) co_return vurn_core::fail(CoreError::zenoh(*error));
    co_return std::move(rx);
  }

  // Only this list heeds router_up; puts and subscriptions work on without a router.
  std::vector<std::string> routers() const override {
    std::lock_guard lk(st_->mu);
    if (closed_ || !st_->router_up) return {};
    return {"fake-router"};
  }

  // Counted as begun before it may hang. A hung close leaves the subscriptions live until the
  // session is destroyed.
  rt::Task<void> close() override {
    bool hang = false;
    {
      std::lock_guard lk(st_->mu);
      hang = st_->hang_close;
      ++st_->closes_begun;
    }
    if (hang) co_await wait_forever();
    end_subscriptions();
  }

 private:
  // Called by close() and again by the destructor; closed_ lets only the first call count and
  // remove, so a session adds one to closes however it ends.
  void end_subscriptions() {
    // Declared outside the locked block, so the senders are destroyed after mu is released and
    // nothing that sets off runs under the lock.
    std::vector<FakeZenoh::State::Subscriber> gone;
    {
      std::lock_guard lk(st_->mu);
      if (closed_) return;
      closed_ = true;
      ++st_->closes;
      auto& subs = st_->subscribers;
      for (auto it = subs.begin(); it != subs.end();) {
        if (it->session == id_) {
          gone.push_back(std::move(*it));
          it = subs.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::shared_ptr<FakeZenoh::State> st_;
  std::size_t id_;
  bool closed_ = false;  // guarded by st_->mu
};

}  // namespace

FakeZenoh::FakeZenoh() : state_(std::make_shared<State>()) {}
FakeZenoh::~FakeZenoh() = default;

// Ignores open_error and leaves no entry in opened(), so subscribed() cannot ask about this
// session.
std::unique_ptr<tp::Session> FakeZenoh::connect() {
  std::lock_guard lk(state_->mu);
  return std::make_unique<FakeSession>(state_, state_->next_session++);
}

tp::zenoh::SessionOpener FakeZenoh::opener() {
  auto st = state_;
  return [st](const tp::zenoh::config::Config& cfg) -> rt::Task<Result<std::unique_ptr<tp::Session>, CoreError>> {
    std::optional<std::string> error;
    std::size_t id = 0;
    {
      std::lock_guard lk(st->mu);
      // Recorded before the failure check: after one failed open and one good one, the good
      // session is number 2 for subscribed().
      st->opened.push_back(cfg);
      error = st->open_error;
      id = st->next_session++;
      st->opened_ids.push_back(id);
    }
    if (error) co_return vurn_core::fail(CoreError::zenoh(*error));
    co_return std::unique_ptr<tp::Session>(std::make_unique<FakeSession>(st, id));
  };
}

std::vector<FakeZenoh::Put> FakeZenoh::puts() const {
  std::lock_guard lk(state_->mu);
  return state_->puts;
}

std::vector<tp::zenoh::config::Config> FakeZenoh::opened() const {
  std::lock_guard lk(state_->mu);
  return state_->opened;
}

std::size_t FakeZenoh::closes() const {
  std::lock_guard lk(state_->mu);
  return state_->closes;
}

std::size_t FakeZenoh::closes_begun() const {
  std::lock_guard lk(state_->mu);
  return state_->closes_begun;
}

bool FakeZenoh::subscribed(std::size_t nth, const std::string& key) const {
  std::lock_guard lk(state_->mu);
  // A number not opened yet gives false, so a test can poll for a session before it exists.
  if (nth == 0 || nth > state_->opened_ids.size()) return false;
  const std::size_t id = state_->opened_ids[nth - 1];
  for (const auto& s : state_->subscribers) {
    if (s.session == id && vurn_core::transport::zenoh::keyexpr::matches(s.expr, key)) return true;
  }
  return false;
}

// Does not go into puts(), which holds only what sessions put.
void FakeZenoh::publish(const std::string& key, const std::string& payload) { state_->deliver(0, key, payload); }

void FakeZenoh::set_router_up(bool up) {
  std::lock_guard lk(state_->mu);
  state_->router_up = up;
}
void FakeZenoh::fail_opens(std::optional<std::string> text) {
  std::lock_guard lk(state_->mu);
  state_->open_error = std::move(text);
}
void FakeZenoh::fail_puts(std::optional<std::string> text) {
  std::lock_guard lk(state_->mu);
  state_->put_error = std::move(text);
}
void FakeZenoh::fail_subscribes(std::optional<std::string> text) {
  std::lock_guard lk(state_->mu);
  state_->subscribe_error = std::move(text);
}
// Subscriptions made earlier stay live; the switch acts on new ones.
void FakeZenoh::end_subscriptions(bool end) {
  std::lock_guard lk(state_->mu);
  state_->end_subscriptions = end;
}
std::size_t FakeZenoh::hung_puts() const {
  std::lock_guard lk(state_->mu);
  return state_->hung_puts;
}
std::vector<FakeZenoh::Put> FakeZenoh::hanging_puts() const {
  std::lock_guard lk(state_->mu);
  return state_->hanging;
}

void FakeZenoh::hang_puts(bool hang) {
  std::lock_guard lk(state_->mu);
  state_->hang_puts = hang;
}
void FakeZenoh::hang_close(bool hang) {
  std::lock_guard lk(state_->mu);
  state_->hang_close = hang;
}

}  // namespace vurn_test
