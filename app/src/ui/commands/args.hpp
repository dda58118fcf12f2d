#pragma once

// The page commands' table and their argument reader. A command is found by its exact name
// (case-sensitive; names shorter than 5 or longer than 21 bytes are never served) and reads its
// page arguments one at a time, in its table order, by their camelCase keys; the first that
// cannot be read ends the call with the bridge's own text, before the command's body runs. Keys a
// command does not read are ignored.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"
#include "core/state/model_settings.hpp"

namespace tessaryn::ui::commands {

enum class ArgKind {
  Text,          // a JSON string
  Flag,          // true or false
  Number,        // a JSON number, read as a 64-bit float
  Settings,      // an object in the form of the model settings
  Lasts,         // "always" or "session"
  OptionalText,  // a string; missing or null is none
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
};

// Every served command, in the order of the page table.
std::span<const CommandSpec> command_table();

// The command named exactly `name`, or nothing.
const CommandSpec* find_command(std::string_view name);

enum class Lasts { Always, Session };

using ArgValue = std::variant<std::string, bool, double, vurn_core::state::model_settings::ModelSettings, Lasts,
                              std::optional<std::string>>;

// A command's page arguments as read, in its table order.
class Args {
 public:
  explicit Args(std::vector<ArgValue> values = {}) : values_(std::move(values)) {}
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  bool flag(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  double number(std::size_t i) const { return std::get<double>(values_.at(i)); }
  const vurn_core::state::model_settings::ModelSettings& settings(std::size_t i) const {
    return std::get<vurn_core::state::model_settings::ModelSettings>(values_.at(i));
  }
  Lasts lasts(std::size_t i) const { return std::get<Lasts>(values_.at(i)); }
  const std::optional<std::string>& optional_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

// "command {} missing required key {}" for a missing key; "invalid args `{}` for command `{}`: {}"
// with the JSON reader's message for a value of the wrong type.
vurn_core::Result<Args, vurn_core::CoreError> read_command_args(const CommandSpec& command, const vurn_core::json::Value& args);

}  // namespace tessaryn::ui::commands
