/*
 * Declares the page commands' arguments as data and turns a call's JSON into typed values. A
 * caller looks a name up with find_command, then passes the spec found and the JSON to
 * read_command_args, which takes the keys through read_value and stops at the first failure.
 * Values are kept by position, without their keys, so the order and kinds in a spec must agree
 * with the indexes and accessors its command body uses. The tables are compile-time constants, so
 * the spans and pointers handed out stay valid for the whole run.
 */
#include "app/src/ui/commands/args.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/json/record.hpp"

namespace tessaryn::ui::commands {

namespace json = vurn_core::json;
using vurn_core::fail;

namespace {

constexpr ArgSpec kPipeline[] = {{"pipelineId", ArgKind::Text}};
constexpr ArgSpec kSetServing[] = {{"pipelineId", ArgKind::Text}, {"serve", ArgKind::Flag}};
constexpr ArgSpec kSetSettings[] = {{"pipelineId", ArgKind::Text}, {"settings", ArgKind::Settings}};
constexpr ArgSpec kModelId[] = {{"modelId", ArgKind::Text}};
constexpr ArgSpec kDeferred[] = {{"deferred", ArgKind::Flag}};
constexpr ArgSpec kPath[] = {{"path", ArgKind::Text}};
constexpr ArgSpec kUrl[] = {{"url", ArgKind::Text}};
constexpr ArgSpec kDontAsk[] = {{"dontAsk", ArgKind::Flag}};
// Position is the contract: the body reaches `lasts` as argument 0 and `dontAsk` as argument 1.
// Swapping the two makes std::get throw, because the variant then holds another type.
constexpr ArgSpec kConnect[] = {{"lasts", ArgKind::Lasts}, {"dontAsk", ArgKind::Flag}};
constexpr ArgSpec kTool[] = {{"tool", ArgKind::Text}};
constexpr ArgSpec kConnectTool[] = {{"tool", ArgKind::Text}, {"model", ArgKind::OptionalText}};
constexpr ArgSpec kEnabled[] = {{"enabled", ArgKind::Flag}};
constexpr ArgSpec kIntent[] = {{"intent", ArgKind::Text}};
constexpr ArgSpec kHeight[] = {{"height", ArgKind::Number}};
constexpr ArgSpec kTheme[] = {{"theme", ArgKind::Text}};

constexpr CommandSpec kTable[] = {
    {"status", {}},
    {"set_serving", kSetServing},
    {"set_model_settings", kSetSettings},
    {"model_context_choices", kPipeline},
    {"remove_model", kPipeline},
    {"cancel_download", kPipeline},
    {"catalog", {}},
    {"request_deploy", kModelId},
    {"save_diagnostics", {}},
    {"setup_begin", {}},
    {"setup_wait", {}},
    {"setup_opened", {}},
    {"setup_left", kDeferred},
    {"setup_path_selected", kPath},
    {"finish_setup", {}},
    {"open_verification", kUrl},
    {"prompt_view", {}},
    {"prompt_check", {}},
    {"prompt_back", {}},
    {"prompt_save", {}},
    {"prompt_restart", {}},
    {"prompt_close", kDontAsk},
    {"prompt_not_now", kDontAsk},
    {"prompt_connect", kConnect},
    {"tools", {}},
    {"connect_tool", kConnectTool},
    {"disconnect_tool", kTool},
    {"cancel_pending_tool", kTool},
    {"invitations_on", kTool},
    {"uninstall_device", {}},
    {"run_at_login", {}},
    {"set_run_at_login", kEnabled},
    {"apply_update", {}},
    {"quit_app", {}},
    {"open_preferences", {}},
    {"open_setup", {}},
    {"open_workspace", {}},
    {"open_logs", {}},
    {"open_control", {}},
    {"open_control_routing", kIntent},
    {"bubble_fit", kHeight},
    {"set_theme", kTheme},
    {"get_theme", {}},
};

// These bounds follow the table: "tools" has 5 bytes and "model_context_choices" has 21. A new
// command with a shorter or longer name needs them changed too, or find_command returns null for
// it.
constexpr std::size_t kShortestName = 5;
constexpr std::size_t kLongestName = 21;

// The order matters: read_value turns index 0 into Lasts::Always and the other index into
// Lasts::Session.
constexpr std::string_view kLastsWords[] = {"always", "session"};

json::Error wrong(const json::Value& found, std::string_view expected) { return json::invalid_type(found, expected); }

// Each kind must produce the variant alternative that its accessor in Args asks for. A value of
// the wrong type comes back as the JSON reader's error, which read_command_args wraps with the key
// and the command name.
vurn_core::Result<ArgValue, json::Error> read_value(ArgKind kind, const json::Value& v) {
  switch (kind) {
    case ArgKind::Text: {
      auto s = json::read_as<std::string>(v);
      if (!s) return fail(std::move(s).error());
      return ArgValue(std::move(*s));
    }
    case ArgKind::Flag: {
      auto b = json::read_as<bool>(v);
      if (!b) return fail(std::move(b).error());
      return ArgValue(*b);
    }
    case ArgKind::Number: {
      if (!v.is_number()) return fail(wrong(v, "f64"));
      return ArgValue(v.as_double());
    }
    case ArgKind::Settings: {
      auto s = vurn_core::state::model_settings::read_model_settings(v, json::Mode::Value);
      if (!s) return fail(std::move(s).error());
      return ArgValue(*s);
    }
    case ArgKind::Lasts: {
      auto w = json::read_word(v, kLastsWords);
      if (!w) return fail(std::move(w).error());
      return ArgValue(*w == 0 ? Lasts::Always : Lasts::Session);
    }
    case ArgKind::OptionalText: {
      // The optional is spelled out so that the variant holds its optional alternative rather than
      // a plain string; optional_text would throw on the latter.
      if (v.is_null()) return ArgValue(std::optional<std::string>());
      auto s = json::read_as<std::string>(v);
      if (!s) return fail(std::move(s).error());
      return ArgValue(std::optional<std::string>(std::move(*s)));
    }
  }
  // Reached only by a kind outside the enumerators, since every case above returns.
  return fail(wrong(v, "a known argument"));
}

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const CommandSpec& c : kTable) {
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

vurn_core::Result<Args, vurn_core::CoreError> read_command_args(const CommandSpec& command, const json::Value& args) {
  std::vector<ArgValue> values;
  values.reserve(command.args.size());
  for (const ArgSpec& spec : command.args) {
    // Arguments that aren't an object count as having no keys: a command without arguments still
    // succeeds, while set_theme reports `theme` as missing.
    const json::Value* v = args.is_object() ? args.find(spec.key) : nullptr;
    if (!v) {
      // An absent optional key still takes its place in the list, so the indexes after it don't
      // shift. For connect_tool without `model`, size() is 2 and argument 1 is none.
      if (spec.kind == ArgKind::OptionalText) {
        values.emplace_back(std::optional<std::string>());
        continue;
      }
      return fail(vurn_core::CoreError::other(fmt::format("command {} missing required key {}", command.name, spec.key)));
    }
    auto read = read_value(spec.kind, json::plain(*v));
    if (!read) {
      return fail(vurn_core::CoreError::other(
          fmt::format("invalid args `{}` for command `{}`: {}", spec.key, command.name, read.error().message)));
    }
    values.push_back(std::move(*read));
  }
  return Args(std::move(values));
}

}  // namespace tessaryn::ui::commands
