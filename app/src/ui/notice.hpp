#pragma once

// What Vurn tells a person outside its windows, such as how an update asked for from the tray
// ended: a desktop notification, with the exact text one click away behind its "Details" action;
// where the desktop runs no notification service (or it refuses), a small window of its own says
// the same, the exact text under a "Details" expander that can be selected and copied. Main
// thread only, as all of GTK.

#include "app/src/ui/commands/env.hpp"

namespace tessaryn::ui {

void show_notice(const commands::Notice& notice);

// The small window alone, as the notification's "Details" opens it.
void show_notice_window(const commands::Notice& notice);

}  // namespace tessaryn::ui
