#pragma once

// When WebKit's processes go: a web part costs a few hundred megabytes across its processes, so
// once no web window is on the screen it is let go, after a grace in which a window that comes
// back finds its page as it was. The grace runs on the program's one clock, on the shell's runtime;
// the drop itself runs on the main thread, where every window lives.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/runtime/clock.hpp"

namespace tessaryn::ui {

class MainThreadPoster;

// Its processes take a moment to end once the part goes: the grace leaves them that moment within
// the 30 s a closed window may keep them.
inline constexpr std::chrono::seconds kWebGrace{29};

class WebGrace {
 public:
  WebGrace(vurn_core::runtime::Clock& clock, boost::asio::any_io_executor executor, MainThreadPoster& poster,
           vurn_core::runtime::Duration grace = kWebGrace);
  ~WebGrace();
  WebGrace(const WebGrace&) = delete;
  WebGrace& operator=(const WebGrace&) = delete;

  // Everything below on the main thread.

  // What lets the web part go; asked again when the grace has passed, it may still decline.
  void set_drop(std::function<void()> drop);
  // No web window is on the screen any more: the grace starts (again, when one ran).
  void idle();
  // One is: a running grace is called off.
  void busy();
  // Whether a grace runs.
  bool waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  vurn_core::runtime::Clock& clock_;
  boost::asio::any_io_executor executor_;
  MainThreadPoster& poster_;
  vurn_core::runtime::Duration grace_;
};

}  // namespace tessaryn::ui
