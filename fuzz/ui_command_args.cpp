// The page commands' argument reader over any JSON object, for every command: it reads as many
// values as the command has arguments, or refuses with one of the bridge's two texts naming the
// command and one of its keys.
#include "fuzz/fuzz.hpp"
#include "app/src/ui/commands/args.hpp"
#include "core/json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vurn_fuzz::text(data, size);
  auto args = vurn_core::json::parse(text);
  if (!args) return 0;
  for (const auto& command : tessaryn::ui::commands::command_table()) {
    auto read = tessaryn::ui::commands::read_command_args(command, *args);
    if (read) {
      if (read->size() != command.args.size()) vurn_fuzz::fault("a value count other than the argument count", text);
      continue;
    }
    const std::string e = read.error().text();
    const std::string name(command.name);
    const bool missing = e.starts_with("command " + name + " missing required key ");
    const bool invalid = e.starts_with("invalid args `") && e.find("` for command `" + name + "`: ") != std::string::npos;
    if (!missing && !invalid) vurn_fuzz::fault("a refusal in neither of the bridge's forms", text, e);
    if (!args->is_object() && invalid) vurn_fuzz::fault("a non-object read as holding a key", text, e);
  }
  return 0;
}
