#pragma once

// A plain X window manager on the test's display: openbox, which composites nothing, as on many
// desktops (openbox, i3, xfwm with compositing off). Started once for the test program and ended
// at its exit; tests skip when openbox isn't installed.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace vurn_test {

// Starts openbox on the virtual display (once) and waits until it manages the screen; false when
// it isn't installed or didn't come up.
bool plain_window_manager();

// The windows the window manager lists (_NET_CLIENT_LIST) whose title is `title`.
std::vector<unsigned long> managed_windows_titled(const std::string& title);

// Asks a window to close as its title bar's close button does (WM_DELETE_WINDOW).
void ask_to_close(unsigned long window);

// The window's ICCCM state: 1 normal, 3 iconic (minimised), 0 withdrawn (hidden) or unknown.
int window_state(unsigned long window);

// The first picture's width and height in a realized GTK window's _NET_WM_ICON, which taskbars
// read; nothing when it has none.
std::optional<std::pair<unsigned long, unsigned long>> icon_size_on_screen(void* gtk_widget);

// Whether a realized GTK window shows on the screen: it and every window it lies in (a window
// manager's frame) mapped, as the X server tells it. GTK takes a window for mapped as soon as it
// asks, while a window manager first reparents the window into a frame at the screen's corner,
// places that frame and only then maps it: the window's position is where it shows only from then.
bool on_screen(void* gtk_widget);

// A person's pointer and keyboard, through the X server (XTest): the pointer moved to (x, y) on
// the screen, as a mouse moves it (crossing events on the way); a key, an X keysym name such as
// "Tab" or "Escape", pressed and let go, which goes to the window holding the focus.
void move_pointer_to(int x, int y);
void press_key(const char* keysym);

// Paints the root window one colour (0xRRGGBB), so that what a window leaves undrawn shows.
void paint_root_window(std::uint32_t rgb);

}  // namespace vurn_test
