/*
 * Joins client messages that reach the root window in 20-byte pieces back into whole strings. The
 * constructor starts listening, and wait_for drains the queue through read_pending on each look.
 * Text gathers in partial_ under its sender's window until the last piece moves it to whole_,
 * which is never emptied.
 */
#include "tests/desktop/startup_messages.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "tests/support/eventually.hpp"

namespace vurn_test {

StartupMessages::StartupMessages() {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return;
  begin_ = XInternAtom(dpy_, "_NET_STARTUP_INFO_BEGIN", False);
  more_ = XInternAtom(dpy_, "_NET_STARTUP_INFO", False);
  // The messages go to the root window with this mask.
  XSelectInput(dpy_, DefaultRootWindow(dpy_), PropertyChangeMask);
  // Returns once the server has handled the mask, so a message sent right after construction is
  // heard.
  XSync(dpy_, False);
}

StartupMessages::~StartupMessages() {
  if (dpy_) XCloseDisplay(dpy_);
}

void StartupMessages::read_pending() {
  while (dpy_ && XPending(dpy_) > 0) {
    XEvent e;
    XNextEvent(dpy_, &e);
    if (e.type != ClientMessage || e.xclient.format != 8) continue;
    const bool begins = e.xclient.message_type == begin_;
    if (!begins && e.xclient.message_type != more_) continue;
    const unsigned long from = e.xclient.window;
    auto it = std::find_if(partial_.begin(), partial_.end(), [&](const auto& p) { return p.first == from; });
    if (begins && it != partial_.end()) it->second.clear();
    if (it == partial_.end()) {
      if (!begins) continue;  // the start of it was before we listened
      partial_.emplace_back(from, std::string());
      it = partial_.end() - 1;
    }
    // 20 bytes a piece; the message ends at its NUL.
    const char* bytes = e.xclient.data.b;
    // A short piece is the last: 43 characters come as 20, 20 and 3, while 40 need a third piece
    // that starts with the NUL, so n is 0.
    const std::size_t n = strnlen(bytes, 20);
    it->second.append(bytes, n);
    if (n < 20) {
      whole_.push_back(std::move(it->second));
      partial_.erase(it);
    }
  }
}

bool StartupMessages::wait_for(const std::string& message, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        read_pending();
        return std::find(whole_.begin(), whole_.end(), message) != whole_.end();
      },
      limit);
}

}  // namespace vurn_test
