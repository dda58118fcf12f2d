#pragma once

// How a log line reads: "[UTC time] LEVEL target: message key=value ...", the level in its colour
// on a terminal, values escaped and quoted where they need it. Internal to the logger
// (core/foundation/log*.cpp); code that logs includes log.hpp.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/log_record.hpp"

namespace vurn_core::log {

// What a sink's lines carry besides the record.
struct LineLook {
  bool timestamps = false;  // a UTC time first (the file sink)
  bool colour = false;      // the level in its colour (a terminal)
  bool line_end = false;    // a line end last (the file sink; a console's logger adds its own)
};

// One log call's record as it was given: views that live for the call.
struct LogCall {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// The line of a record as a sink takes it, written into `store`: a thread's buffer that its lines
// reuse, grown only for a line longer than any it held before. The view is of `store`. (The call
// comes by reference: passed piece by piece, its fields' view would go to the stack in halves and
// come back whole, a stall on every line.)
std::string_view format_line(std::string& store, LineLook look, const LogCall& call);

// A record's line before masking ("LEVEL target: message key=value ...", without time and
// colours), with each field's value as rendered for it.
struct RecordText {
  std::string line;
  std::vector<std::pair<std::string, std::string>> fields;  // key and rendered value, in call order
  std::vector<Field::Type> kinds;                           // each field's kind, same order
};
RecordText format_record(const LogCall& call);

// The line a sink takes for a masked record line (RecordText::line after masking): the time, the
// level's colour and the line end put to it.
std::string format_masked_line(LineLook look, Level level, std::string_view masked);

}  // namespace vurn_core::log
