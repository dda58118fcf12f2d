// Claude Code's `settings.json`: the entries that point it at the agent's Claude gateway, the model
// picker they fill with the served models, and the undo that also puts back the `model` it had.

#include "core/connect/apps/claude_code/settings.hpp"

#include <algorithm>
#include <system_error>

#include "core/connect/app_text.hpp"
#include "core/connect/apply.hpp"
#include "core/connect/apps/claude_desktop/claude_desktop.hpp"
#include "core/connect/change.hpp"
#include "core/connect/config_write.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/records.hpp"
#include "core/foundation/user_file.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vurn_core::connect::apps::claude_code {

namespace fs = std::filesystem;

namespace {

// A model that states no context counts as having this many tokens, both in the note shown to a
// person and in the limits written to the settings; the limits also fall back to it when no model
// is kept.
constexpr std::uint32_t kSmallContext = 32768;
// From this context up a model enters the picker by its size; below it, or with no stated context,
// a model must be the chosen one or the user's pick.
constexpr std::uint32_t kPickerContext = 65536;

// Missing and Failed are kept apart because restore_claude_code_settings goes on when a file is
// not there but gives up when one can't be read.
enum class ReadState { Missing, Failed, Read };
// Failed carries the whole text for a person, the path in it.
std::pair<ReadState, std::string> read_file(const fs::path& path) {
  auto text = read_user_file(path);
  if (text) return {ReadState::Read, std::move(*text)};
  const CoreError& e = text.error();
  if (e.is_not_found()) return {ReadState::Missing, {}};
  if (!e.is(ErrorKind::Io)) return {ReadState::Failed, e.detail()};
  return {ReadState::Failed, path.string() + ": " + e.io_code().message()};
}

std::string description_of(const OfferedModel& m) {
  return served_on_device(m) ? "On this device" : "Routed by policy";
}

std::vector<const OfferedModel*> kept_models(std::span<const OfferedModel> served, std::string_view model,
                                             const std::optional<std::string>& pick) {
  std::vector<const OfferedModel*> kept;
  // The order is that of rank_offered_models, and the filter keeps it. With model "a" at 32768, no
  // pick, "b" at 200000 and "c" at 40000, "a" stays by its name and "b" by its context, while "c"
  // goes.
  for (const OfferedModel* m : rank_offered_models(served)) {
    if (m->name == model || (pick && m->name == *pick) || (m->context && *m->context >= kPickerContext))
      kept.push_back(m);
  }
  return kept;
}

const json::Value* env_of(const json::Value& doc) {
  const json::Value* env = doc.is_object() ? doc.find("env") : nullptr;
  return env && env->is_object() ? env : nullptr;
}

std::optional<std::string> claude_context_note(const OfferedModel& model) {
  // An unknown context is treated as the small one, so it gets the first note. 40000 gets the
  // first too, 65536 the second, and 131072 or more gives no note at all.
  const std::uint64_t n = model.context ? *model.context : kSmallContext;
  const std::string head = app_text("{} has {} of context", {model.name, kilo_tokens(n)});
  if (n < 65536)
    return app_text("{}; Claude Code needs {} or more. Raise it in the model's settings.", {head, "64K"});
  if (n < 131072)
    return app_text(
        "{}; Claude Code works best with {} or more: a long session compacts sooner, and an open one at once "
        "when it switches to this model. Raise it in the model's settings if it fits.",
        {head, "128K"});
  return std::nullopt;
}

void write_model_picker_options(json::Writer& w, std::span<const OfferedModel* const> kept) {
  w.begin_array();
  for (const OfferedModel* m : kept) {
    w.begin_object().member("model", m->name).member("label", route_label(*m));
    w.member("description", description_of(*m)).end_object();
  }
  w.end_array();
}

}  // namespace

std::optional<fs::path> claude_settings_path(const UserDirs& dirs) {
  if (dirs.claude_config_dir && !dirs.claude_config_dir->empty()) return *dirs.claude_config_dir / "settings.json";
  if (!dirs.home) return std::nullopt;
  return *dirs.home / ".claude" / "settings.json";
}

std::string claude_gateway_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<json::Value> read_settings_document(const fs::path& path) {
  auto [state, text] = read_file(path);
  if (state != ReadState::Read) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<std::string> user_model_pick(const json::Value* document, std::span<const OfferedModel> served) {
  if (!document) return std::nullopt;
  auto model = string_at(*document, {"model"});
  // A `model` that isn't among the served names is no pick, so it can't claim a place in the
  // picker.
  if (!model || !find_offered(served, *model)) return std::nullopt;
  return model;
}

std::vector<KeyEdit> claude_code_settings_entries(std::string_view base_url, std::span<const OfferedModel> served,
                                                  std::string_view model, const std::optional<std::string>& pick) {
  const auto kept = kept_models(served, model, pick);
  std::uint64_t context = kSmallContext;
  if (!kept.empty()) {
    // The limit is the smallest context among the kept models, as one setting has to hold for
    // whichever of them the person switches to. The maximum is just a start for the minimum: the
    // list isn't empty here, so a real figure replaces it.
    context = UINT64_MAX;
    for (const OfferedModel* m : kept)
      context = std::min<std::uint64_t>(context, m->context ? *m->context : kSmallContext);
  }
  // A quarter of the context goes to output, capped at 32768. Kept models of 200000 and 65536 give
  // a context of 65536 and an output of 16384; the cap is reached at a context of 131072.
  const std::uint64_t output = std::min<std::uint64_t>(context / 4, 32768);
  std::vector<KeyEdit> e;
  const auto env = [&](std::string key, json::Value value) {
    e.push_back({{"env", std::move(key)}, std::move(value)});
  };
  env("ANTHROPIC_BASE_URL", json::Value(base_url));
  env("ANTHROPIC_AUTH_TOKEN", json::Value(claude_desktop::kClaudeGatewayPlaceholderKey));
  env("ANTHROPIC_DEFAULT_MODEL", json::Value(model));
  static constexpr const char* kTiers[] = {"HAIKU", "SONNET", "OPUS", "FABLE"};
  for (const char* tier : kTiers) env(app_text("ANTHROPIC_DEFAULT_{}_MODEL", {tier}), json::Value(model));
  if (const OfferedModel* m = find_offered(served, model)) {
    for (const char* tier : kTiers)
      env(app_text("ANTHROPIC_DEFAULT_{}_MODEL_NAME", {tier}), json::Value(route_label(*m)));
    for (const char* tier : kTiers)
      env(app_text("ANTHROPIC_DEFAULT_{}_MODEL_DESCRIPTION", {tier}), json::Value(description_of(*m)));
  }
  for (const char* cleared : {"ANTHROPIC_API_KEY", "ANTHROPIC_MODEL", "CLAUDE_CODE_USE_BEDROCK",
                              "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"})
    env(cleared, json::Value(""));
  // Environment values are text, so the numbers go in as strings.
  env("CLAUDE_CODE_MAX_CONTEXT_TOKENS", json::Value(std::to_string(context)));
  env("CLAUDE_CODE_MAX_OUTPUT_TOKENS", json::Value(std::to_string(output)));
  env("DISABLE_TELEMETRY", json::Value("1"));
  env("DISABLE_ERROR_REPORTING", json::Value("1"));
  env("CLAUDE_CODE_AUTO_MODE_SERVER", json::Value("0"));
  json::Value picker;
  json::Writer w(picker);
  w.begin_object().key("options");
  write_model_picker_options(w, kept);
  w.member("replaceBuiltInOptions", true).end_object();
  e.push_back({{"modelPicker"}, std::move(picker)});
  return e;
}

Result<ClaudeCodeChange, CoreError> build_claude_code_change(std::string_view base_url,
                                                             std::span<const OfferedModel> served,
                                                             const std::optional<std::string>& asked,
                                                             const std::optional<std::string>& pick) {
  // The model is settled first, since the entries and the note depend on it, and a failure there
  // ends the build. The user's pick doesn't change the model; it can add to the picker and lower
  // the context limit.
  auto model = resolve_app_model(served, asked);
  if (!model) return fail(std::move(model).error());
  ClaudeCodeChange out;
  out.model = *model;
  if (const OfferedModel* m = find_offered(served, out.model))
    if (auto note = claude_context_note(*m)) out.notes.push_back(*note);
  out.entries = claude_code_settings_entries(base_url, served, out.model, pick);
  return out;
}

bool is_claude_code_document(const json::Value& document) {
  const json::Value* env = env_of(document);
  return env && env->contains("ANTHROPIC_BASE_URL");
}

std::optional<std::vector<KeyEdit>> rebuild_claude_code_entries(const json::Value& written,
                                                                const json::Value& current,
                                                                std::span<const OfferedModel> served,
                                                                const std::optional<std::string>& asked) {
  // The address is taken from what was written, so the rebuild needs no port. The user's pick
  // comes from the current file instead, as `model` may have been changed there since.
  auto base = string_at(written, {"env", "ANTHROPIC_BASE_URL"});
  if (!base || !env_of(written)) return std::nullopt;
  auto previous = string_at(written, {"env", "ANTHROPIC_DEFAULT_MODEL"});
  auto model = choose_app_model(served, asked, previous);
  if (!model) return std::nullopt;
  return claude_code_settings_entries(*base, served, *model, user_model_pick(&current, served));
}

bool offered_model_names_contain(const json::Value& written, std::string_view name) {
  // The default is checked apart from the picker's options, so a written document without a usable
  // picker still vouches for its own model.
  if (string_at(written, {"env", "ANTHROPIC_DEFAULT_MODEL"}) == std::optional<std::string>(name)) return true;
  const json::Value* options = value_at(written, {"modelPicker", "options"});
  if (!options || !options->is_array()) return false;
  for (const json::Value& o : options->elements())
    if (o.is_object())
      if (const json::Value* m = o.find("model"); m && m->is_string() && m->as_string() == name) return true;
  return false;
}

Result<bool, CoreError> restore_claude_code_settings(const JobContext& job, const fs::path& connect_dir,
                                                     const fs::path& settings) {
  const fs::path record_path = record_file_path(connect_dir, "claude", settings);
  std::optional<Record> record;
  {
    // The record is read before the undo because its `written` and `original` texts are needed
    // after it.
    auto [state, text] = read_file(record_path);
    if (state == ReadState::Failed) return fail(CoreError::io(std::make_error_code(std::errc::io_error), text));
    if (state == ReadState::Read) {
      auto parsed = parse_connect_file<Record>(text, connect_dir);
      if (!parsed) return fail(CoreError::json(parsed.error().text()));
      record = std::move(*parsed);
    }
  }
  // The undo and the repair of `model` are one change: a stop between them undoes both.
  auto change = prepare_app_change(job, connect_dir, "claude", "claude-code", {settings});
  if (!change) return fail(std::move(change).error());
  // From here on each failure has to leave through this, which undoes the prepared change and lets
  // what was left over shape the error.
  const auto give_up = [&](CoreError error) -> Result<bool, CoreError> {
    auto left = undo_prepared_change(*change);
    return fail(classify_change_failure(error, left));
  };
  if (auto undone = undo_app_records(job, connect_dir, "claude", settings); !undone)
    return give_up(undone.error());
  // With no record there is nothing to compare `model` with, so just the undo stands.
  if (!record) {
    finish_prepared_change(*change);
    return false;
  }
  // The undo may have rewritten the file, so it is read anew. A missing file, or one that isn't a
  // JSON object, leaves `doc` empty and the repair is skipped.
  auto [state, text] = read_file(settings);
  if (state == ReadState::Failed) return give_up(CoreError::io(std::make_error_code(std::errc::io_error), text));
  std::optional<json::Value> doc;
  if (state == ReadState::Read)
    if (auto parsed = json::parse(text); parsed && parsed->is_object()) doc = std::move(*parsed);
  std::optional<std::string> model = doc ? string_at(*doc, {"model"}) : std::nullopt;
  if (model) {
    auto written = json::parse(record->written);
    const json::Value empty = json::Value::object();
    // A `model` that the agent's document doesn't name didn't come from it and stays. If that
    // document can't be parsed, the empty object matches nothing, so `model` stays then too.
    if (!offered_model_names_contain(written ? *written : empty, *model)) model.reset();
  }
  if (!model) {
    finish_prepared_change(*change);
    return true;
  }
  std::optional<json::Value> before;
  if (record->original)
    if (auto parsed = json::parse(*record->original); parsed && parsed->is_object()) before = std::move(*parsed);
  // The earlier value is copied as it was, whatever its type. If `model` is now "a" and the
  // original held "opus", "opus" returns; if the original had no `model`, or there was no usable
  // original, the key is removed.
  const json::Value* original_model = before ? before->find("model") : nullptr;
  if (original_model)
    doc->set("model", *original_model);
  else
    doc->erase("model");
  // The expected content is the text read after the undo, which the new document was made from,
  // not what the file held when the call began.
  if (auto w = write_app_config_file(settings, pretty_json_text(*doc), Expect::exactly(text)); !w)
    return give_up(w.error());
  finish_prepared_change(*change);
  return true;
}

}  // namespace vurn_core::connect::apps::claude_code
