#pragma once

// A long task's progress for a person at the console (a model's download while the agent runs in
// the foreground). On a terminal one line is rewritten in place, drawn like a console INFO line,
// until the task is done; anywhere else (a pipe, a file, the journal) each quarter is an INFO line,
// so that a log keeps five lines of a download instead of twenty.

#include <cstdint>
#include <string_view>

namespace vurn_core::log {

// One step of `text` ("downloading m.gguf") at `percent`: on a terminal the progress line shows
// "<text>: <percent>%" and ends at 100; else an INFO line of `target` at 0, 25, 50, 75 and 100.
void progress(std::string_view target, std::string_view text, std::uint8_t percent);

// Ends a progress line the terminal still shows (a task that finished before it reached 100), so
// that the next line starts on a line of its own; nothing when none is open.
void end_progress_line();

// Whether a progress line on the terminal is waiting for its line end.
bool progress_line_open() noexcept;

}  // namespace vurn_core::log
