#pragma once

// An X window's title as window managers read it, and asking it to close as its title bar's
// close button does (WM_DELETE_WINDOW), for the desktop tests and the desktop benchmarks alike. Include after the
// project's own headers: Xlib's macros rename some of their names.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace vurn_test {

// _NET_WM_NAME, empty when the window has none.
inline std::string utf8_title(Display* dpy, Window w) {
  Atom got_type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &got_type, &format, &items, &after,
                         &data) == Success &&
      data && format == 8) {
    out.assign(reinterpret_cast<char*>(data), items);
  }
  if (data) XFree(data);
  return out;
}

inline void send_close_request(Display* dpy, Window window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &e);
  XSync(dpy, False);
}

}  // namespace vurn_test
