#include "app/src/ui/web_grace.hpp"

#include "app/src/ui/shell.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"

namespace tessaryn::ui {

namespace rt = vurn_core::runtime;

// Main thread only: the waits read nothing but their own copy of the round they belong to.
struct WebGrace::State {
  std::function<void()> drop;
  std::uint64_t round = 0;  // a new one with every idle and busy: an older wait finds it moved on
  bool waiting = false;
  bool gone = false;
};

WebGrace::WebGrace(rt::Clock& clock, boost::asio::any_io_executor executor, MainThreadPoster& poster,
                   rt::Duration grace)
    : state_(std::make_shared<State>()),
      clock_(clock),
      executor_(std::move(executor)),
      poster_(poster),
      grace_(grace) {}

WebGrace::~WebGrace() { state_->gone = true; }

void WebGrace::set_drop(std::function<void()> drop) { state_->drop = std::move(drop); }

bool WebGrace::waiting() const { return state_->waiting; }

void WebGrace::busy() {
  ++state_->round;
  state_->waiting = false;
}

void WebGrace::idle() {
  const std::uint64_t round = ++state_->round;
  state_->waiting = true;
  auto wait = [](rt::Clock& clock, rt::Instant due, MainThreadPoster& poster, std::shared_ptr<State> state,
                 std::uint64_t round) -> boost::asio::awaitable<void> {
    co_await rt::sleep_until(clock, due);
    poster.post([state = std::move(state), round] {
      if (state->gone || state->round != round) return;
      state->waiting = false;
      if (state->drop) state->drop();
    });
  };
  rt::spawn_detached(executor_, wait(clock_, clock_.now() + grace_, poster_, state_, round));
}

}  // namespace tessaryn::ui
