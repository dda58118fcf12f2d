#pragma once

// How users see the status records named: a model by its display name, else its alias, else its
// file's name; and a duration as "{} s" below a minute, else the minutes rounded up, "{} min", or
// "{} h {} min" from an hour. The command line's status lines and the desktop's tray use both.

#include <cstdint>
#include <string>

#include "core/status/records.hpp"

namespace vurn_core::status {

const std::string& model_label(const ModelView& model);
std::string format_duration(std::uint64_t secs);

}  // namespace vurn_core::status
