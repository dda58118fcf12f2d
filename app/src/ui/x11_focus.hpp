#pragma once

// How a bubble offers itself to the X11 window manager's focus: apart from the rest of the shell
// because X11's headers define words (Window, Status, None) that the shell's code uses.

#include <cstdint>

namespace tessaryn::ui {

// Whether the window manager may hand the realized GTK window `gtk_window` the focus by asking it
// to take it (WM_TAKE_FOCUS among its WM_PROTOCOLS). Without it and with the ICCCM input hint
// false, a window manager gives the window no focus and sends it no such request: one sent while
// the window was being mapped would otherwise reach GDK only after the window accepts the focus,
// and GDK would take it. Nothing off X11 (main thread).
void offer_take_focus(void* gtk_window, bool offer);

// The X server's time now, for a focus request that no input of the person's came after; 0 (the
// current time) off X11. A round trip to the server (main thread).
std::uint32_t server_time_now(void* gtk_window);

}  // namespace tessaryn::ui
