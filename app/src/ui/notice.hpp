#pragma once

// What Vurn tells a person outside its windows, such as how an update asked for from the tray
// ended: a desktop notification, with the exact text one click away behind its "Details" action;
// where the desktop runs no notification service (or it refuses), a small window of its own says
// the same, the exact text under a "Details" expander that can be selected and copied. Main
// thread only, as all of GTK.

#include <functional>
#include <string>
#include <string_view>

#include "app/src/ui/commands/env.hpp"

namespace tessaryn::ui {

void show_notice(const commands::Notice& notice);

// The small window alone, as the notification's "Details" opens it; `closed`, when given, is
// called once the person has closed it.
void show_notice_window(const commands::Notice& notice, std::function<void()> closed = {});

// A failure as standard error was told it ("error: " and what happened, what to do, then a
// "details: " line with the exact error) for the small window: the lines before the details as
// sentences, the details under "Details".
commands::Notice notice_from_error_lines(std::string title, std::string_view lines);

}  // namespace tessaryn::ui
