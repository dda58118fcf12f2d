// Brennix's commands as they arrive on the device's inbox: whatever JSON value comes, it is read
// as a command or refused with an invalid-command error, a command read names only a pipeline id
// that can stand in a key, and every command read can be described for the log.
#include "core/daemon/command.hpp"
#include "core/facts/settings.hpp"
#include "core/json/parse.hpp"
#include "core/transport/zenoh.hpp"
#include "fuzz/fuzz.hpp"

namespace command = vurn_core::daemon::command;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = vurn_core::json::parse(vurn_fuzz::text(data, size));
  if (!value) return 0;
  static const vurn_core::facts::Settings settings;
  auto parsed = command::parse_control_command(*value, settings);
  if (!parsed.command) {
    if (parsed.command.error().kind() != vurn_core::ErrorKind::InvalidCommand)
      vurn_fuzz::fault("a command refused with an error of another kind", parsed.command.error().text());
    return 0;
  }
  if (const std::string* id = parsed.command->pipeline_id(); id && !vurn_core::transport::zenoh::is_key_id(*id))
    vurn_fuzz::fault("a command read with a pipeline id that can't stand in a key", *id);
  if (command::describe_command(*parsed.command).empty()) vurn_fuzz::fault("a command described as nothing");
  return 0;
}
