#pragma once

// Whether an X11 system tray (one that embeds icons) runs on the display. Apart from the rest of
// the tray because X11's headers define words (Status, None, Always) that the shell's code uses.

#include <string>

namespace tessaryn::ui {

// An owner of the screen's _NET_SYSTEM_TRAY_S<n> selection; false off X11 (main thread).
bool embedding_tray_present();

// That selection's name ("_NET_SYSTEM_TRAY_S0"), whose owner is the tray; empty off X11 (main
// thread).
std::string embedding_tray_selection();

}  // namespace tessaryn::ui
