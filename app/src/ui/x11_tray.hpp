#pragma once

// Whether an X11 system tray (one that embeds icons) runs on the display. Apart from the rest of
// the tray because X11's headers define words (Status, None, Always) that the shell's code uses.

namespace tessaryn::ui {

// An owner of the screen's _NET_SYSTEM_TRAY_S<n> selection; false off X11 (main thread).
bool embedding_tray_present();

}  // namespace tessaryn::ui
