#pragma once

// The space panels reserve along an X11 screen's edges, as each asks the window manager to keep it
// free: what places a bubble where the window manager publishes no work area. Apart from the rest
// of the shell because X11's headers define words that the shell's code uses.

#include <optional>
#include <vector>

#include "app/src/ui/bubble.hpp"

namespace tessaryn::ui {

// The screen's size and the struts of the windows shown on it (those the window manager lists,
// and the root window's own children), in the screen's pixels.
struct ScreenStruts {
  double width = 0;
  double height = 0;
  std::vector<Strut> struts;
};

// Nothing off X11 (main thread).
std::optional<ScreenStruts> screen_struts();

}  // namespace tessaryn::ui
