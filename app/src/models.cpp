#include "app/src/models.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "app/src/status.hpp"
#include "core/daemon/guard.hpp"
#include "core/facts/facts.hpp"
#include "core/json/write.hpp"
#include "core/runtime/time.hpp"
#include "core/state/session.hpp"
#include "core/status/json.hpp"

namespace tessaryn {

namespace asio = boost::asio;
namespace json = vc::json;
using asio::awaitable;
using vc::status::ModelState;
using vc::state::model_settings::ModelSettings;

namespace {

using Done = Result<void, CoreError>;

CoreError plain(std::string text) { return CoreError::other(std::move(text)); }

std::string join(const std::vector<std::string>& texts, std::string_view with) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += with;
    out += t;
  }
  return out;
}

const ModelView* find_by_pipeline(const StatusSnapshot& s, std::string_view id) {
  for (const auto& m : s.models) {
    if (m.pipeline_id == id) return &m;
  }
  return nullptr;
}

// A device model that stands for a catalogue entry: an installed model whose model name is the
// entry's file name on the server, exactly.
bool on_device(const std::vector<std::string>& installed, const AvailableModel& entry) {
  return std::find(installed.begin(), installed.end(), entry.filename_on_server) != installed.end();
}

std::vector<std::string> installed_names(const StatusSnapshot& s) {
  std::vector<std::string> names;
  for (const auto& m : s.models) {
    if (m.installed) names.push_back(m.model_name);
  }
  return names;
}

std::string kind_label(const std::string& model_type) {
  if (model_type == "language_models") return "language model";
  if (model_type == "audio_transcription") return "transcription";
  if (model_type == "image_classification") return "image classifier";
  if (model_type == "audio_classification") return "audio classifier";
  return model_type;
}

std::string pad_right(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string pad_left(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

awaitable<Result<std::vector<AvailableModel>, CoreError>> fetch_available_models(CliContext& ctx) {
  auto client = load_cli_control_client(co_await asio::this_coro::executor, ctx);
  if (!client) co_return vc::fail(std::move(client).error());
  auto listing = co_await (*client)->available_models();
  if (!listing) co_return vc::fail(std::move(listing).error());
  co_return std::move(listing->models);
}

// --- models list -------------------------------------------------------------------------------

awaitable<Done> models_list(bool as_json, CliContext& ctx) {
  auto snapshot = co_await fetch_agent_status(ctx);
  if (!snapshot) co_return vc::fail(std::move(snapshot).error());
  if (as_json) {
    std::string out;
    json::Writer(out, json::Style::Pretty).value(snapshot->models);
    ctx.out << out << '\n';
    co_return Done{};
  }
  if (snapshot->models.empty()) {
    // Brennix offers models to a registered device only: before that, the way on is registering.
    auto session = vc::state::session::load_session(ctx.root);
    if (session && !*session) {
      ctx.out << fmt::format(
          "No models on this device. Register it with `{}`; then Brennix can offer it models.\n",
          vc::facts::cli_command_hint(ctx.settings, "register --registration-key <key>"));
      co_return Done{};
    }
    ctx.out << fmt::format(
        "No models on this device. See what Brennix offers with `{}`, then add one with `{}`.\n",
        vc::facts::cli_command_hint(ctx.settings, "models available"),
        vc::facts::cli_command_hint(ctx.settings, "models deploy <model>"));
    co_return Done{};
  }
  const double now = vc::runtime::unix_seconds_with_fraction(ctx.clock.wall_now());
  for (const auto& m : snapshot->models) ctx.out << format_model_line(*snapshot, m, now) << '\n';
  co_return Done{};
}

// --- models available --------------------------------------------------------------------------

awaitable<Done> models_available(bool as_json, CliContext& ctx) {
  auto catalogue = co_await fetch_available_models(ctx);
  if (!catalogue) co_return vc::fail(std::move(catalogue).error());
  // Without a running agent nothing is marked as on the device.
  std::vector<std::string> installed;
  if (auto snapshot = co_await fetch_agent_status(ctx)) installed = installed_names(*snapshot);

  if (as_json) {
    std::string out;
    json::Writer w(out, json::Style::Pretty);
    w.begin_array();
    for (const auto& e : *catalogue) {
      w.begin_object().member("model_id", e.model_id).member("name", e.display_name);
      w.member("model_type", e.model_type).member("size_bytes", e.size_bytes);
      w.member("on_device", on_device(installed, e)).end_object();
    }
    w.end_array();
    ctx.out << out << '\n';
    co_return Done{};
  }
  if (catalogue->empty()) {
    ctx.out << "Brennix offers no models this device can run.\n";
    co_return Done{};
  }
  std::size_t width = 0;
  for (const auto& e : *catalogue) width = std::max(width, e.display_name.size());
  for (const auto& e : *catalogue) {
    ctx.out << pad_right(e.display_name, width) << "  " << pad_right(kind_label(e.model_type), 16) << "  "
            << pad_left(format_size(e.size_bytes), 9) << "  " << e.model_id
            << (on_device(installed, e) ? "  (on this device)" : "") << '\n';
  }
  co_return Done{};
}

// --- models deploy -----------------------------------------------------------------------------

awaitable<Done> follow_deploy(const AvailableModel& entry, CliContext& ctx) {
  const auto start = ctx.clock.now();
  std::string last_line;
  bool seen_downloading = false;
  for (;;) {
    auto snapshot = co_await fetch_agent_status(ctx);
    if (!snapshot) co_return vc::fail(std::move(snapshot).error());
    const ModelView* model = nullptr;
    for (const auto& m : snapshot->models) {
      if (m.model_name == entry.filename_on_server) {
        model = &m;
        break;
      }
    }
    const double now = vc::runtime::unix_seconds_with_fraction(ctx.clock.wall_now());
    if (!model) {
      if (ctx.clock.now() - start > kDeployArrivalLimit) {
        co_return vc::fail(
            plain(fmt::format("the deploy hasn't reached this device after {} s; it may still arrive (check `{}`)",
                              kDeployArrivalLimit.count(), vc::facts::cli_command_hint(ctx.settings, "models"))));
      }
    } else if (model->installed && !model->progress) {
      ctx.out << format_model_line(*snapshot, *model, now) << '\n';
      co_return Done{};
    } else {
      if (seen_downloading && !model->progress && !model->retry_at) {
        co_return vc::fail(
            plain(fmt::format("the download of {} stopped before it finished; see `{}` for the error",
                              entry.filename_on_server, vc::facts::cli_command_hint(ctx.settings, "status"))));
      }
      if (model->progress) seen_downloading = true;
      std::string line = format_model_line(*snapshot, *model, now);
      if (line != last_line) {
        ctx.out << line << '\n';
        last_line = std::move(line);
      }
    }
    co_await vc::runtime::sleep_for(ctx.clock, kDeployWaitPoll);
  }
}

awaitable<Done> models_deploy(const ModelsCommand::Deploy& command, CliContext& ctx) {
  auto client = load_cli_control_client(co_await asio::this_coro::executor, ctx);
  if (!client) co_return vc::fail(std::move(client).error());
  auto listing = co_await (*client)->available_models();
  if (!listing) co_return vc::fail(std::move(listing).error());
  const auto matches = match_catalogue(listing->models, command.model, CatalogueNames::IdNameAndFile);
  if (!matches.one)
    co_return vc::fail(model_lookup_error(matches, "Brennix offers",
                                          vc::facts::cli_command_hint(ctx.settings, "models available")));
  const AvailableModel entry = listing->models[*matches.one];

  auto requested = co_await (*client)->request_deploy(entry.model_id);
  vc::control::DeployRequested answer;
  if (requested) {
    answer = std::move(*requested);
  } else if (!vc::control::is_reply_decoding_failure(requested.error())) {
    // An accepted request whose body does not read counts as one without a status.
    co_return vc::fail(std::move(requested).error());
  }
  if (answer.already_installed()) {
    auto snapshot = co_await fetch_agent_status(ctx);
    if (!snapshot) co_return vc::fail(std::move(snapshot).error());
    if (on_device(installed_names(*snapshot), entry)) {
      ctx.out << entry.display_name << " is already on this device.\n";
      co_return Done{};
    }
    co_return vc::fail(plain(fmt::format(
        "Brennix lists {} as on this device already, so it sent no deploy; remove it from this device in Brennix, "
        "then deploy it again",
        entry.display_name)));
  }
  ctx.out << fmt::format("Asked Brennix to deploy {} ({}).\n", entry.display_name, format_size(entry.size_bytes));
  if (!command.wait) {
    ctx.out << fmt::format("Follow it with `{}`.\n", vc::facts::cli_command_hint(ctx.settings, "models"));
    co_return Done{};
  }
  co_return co_await follow_deploy(entry, ctx);
}

// --- models remove, models set -------------------------------------------------------------------

awaitable<Done> models_remove(const ModelsCommand::Remove& command, CliContext& ctx) {
  auto snapshot = co_await fetch_agent_status(ctx);
  if (!snapshot) co_return vc::fail(std::move(snapshot).error());
  auto model = co_await resolve_model_query(ctx, *snapshot, command.model);
  if (!model) co_return vc::fail(std::move(model).error());
  auto reply = co_await vc::daemon::ask_agent(ctx.root, Request{Request::RemoveModel{model->pipeline_id}}, ctx.clock);
  co_return expect_agent_ok(reply, fmt::format("Removed {} from this device.", model_label(*model)), ctx.out);
}

awaitable<Done> models_set(const ModelsCommand::Set& command, CliContext& ctx) {
  auto snapshot = co_await fetch_agent_status(ctx);
  if (!snapshot) co_return vc::fail(std::move(snapshot).error());
  auto model = co_await resolve_model_query(ctx, *snapshot, command.model);
  if (!model) co_return vc::fail(std::move(model).error());
  if (!model->settings) {
    co_return vc::fail(plain(fmt::format("{} isn't a language model, so it has no settings", model_label(*model))));
  }
  if (!command.context && !command.fit_more_context && !command.keep_loaded) {
    co_return vc::fail(plain("nothing to change: give --context, --fit-more-context or --keep-loaded"));
  }
  ModelSettings settings = *model->settings;
  if (command.context) settings.context = command.context->tokens;
  if (command.fit_more_context) settings.fit_more_context = *command.fit_more_context == OnOff::On;
  if (command.keep_loaded) settings.keep_loaded = *command.keep_loaded == OnOff::On;
  auto reply = co_await vc::daemon::ask_agent(
      ctx.root, Request{Request::SetModelSettings{model->pipeline_id, settings}}, ctx.clock);
  const char* later = model->serving ? " It loads with them on its next request." : "";
  co_return expect_agent_ok(reply, fmt::format("Changed {}'s settings.{}", model_label(*model), later), ctx.out);
}

// --- the wait of models serve --wait ------------------------------------------------------------

// The limit in milliseconds, saturating: a limit of 2^64-1 seconds waits as long as time lasts.
std::uint64_t limit_millis(std::uint64_t secs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

awaitable<Done> wait_until_loaded(CliContext& ctx, const ModelView& served, std::uint64_t wait_secs) {
  const std::uint64_t limit_ms = limit_millis(wait_secs);
  const auto start = ctx.clock.now();
  bool load_requested = false;
  double load_requested_at = 0;
  std::string last_line;
  for (;;) {
    auto snapshot = co_await fetch_agent_status(ctx);
    if (!snapshot) co_return vc::fail(std::move(snapshot).error());
    const ModelView* model = find_by_pipeline(*snapshot, served.pipeline_id);
    if (!model) co_return vc::fail(plain("the model is no longer on this device"));
    const std::string& label = model_label(*model);
    if (model->state == ModelState::Loaded) {
      ctx.out << label << " is loaded and answering.\n";
      co_return Done{};
    }
    if (load_requested) {
      // Only a failure recorded after the request ends the wait.
      if (model->state == ModelState::Failed && model->state_since && *model->state_since >= load_requested_at) {
        co_return vc::fail(plain(fmt::format("{} failed to load: {}", label, model->load_error.value_or(std::string(kNoLoadReason)))));
      }
    } else if (model->state == ModelState::Idle || model->state == ModelState::Failed) {
      load_requested_at = vc::runtime::unix_seconds_with_fraction(ctx.clock.wall_now());
      auto reply = co_await vc::daemon::ask_agent(ctx.root, Request{Request::LoadModel{model->pipeline_id}}, ctx.clock);
      if (!reply) co_return vc::fail(plain(fmt::format("agent not reachable: {}", reply.error().text())));
      if (const std::string* text = reply->err_text()) co_return vc::fail(plain(*text));
      if (!reply->is_ok()) {
        co_return vc::fail(plain(fmt::format("unexpected reply from the agent: {}", reply_debug_text(*reply))));
      }
      load_requested = true;
    }
    std::string line = format_model_line(*snapshot, *model, vc::runtime::unix_seconds_with_fraction(ctx.clock.wall_now()));
    if (model->serving && line != last_line) {
      ctx.out << line << '\n';
      last_line = std::move(line);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock.now() - start).count();
    if (static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) > limit_ms) {
      co_return vc::fail(plain(fmt::format("{} didn't load within {} s; see `{}`", label, wait_secs,
                                           vc::facts::cli_command_hint(ctx.settings, "status"))));
    }
    co_await vc::runtime::sleep_for(ctx.clock, kServeWaitPoll);
  }
}

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

ModelMatches match_catalogue(const std::vector<AvailableModel>& catalogue, std::string_view query, CatalogueNames names) {
  return list_model_matches(
      catalogue, query,
      [names](const AvailableModel& e, auto&& visit) {
        visit(e.model_id);
        visit(e.display_name);
        if (names == CatalogueNames::IdNameAndFile) visit(e.filename_on_server);
      },
      [](const AvailableModel& e) { return fmt::format("{} [{}]", e.display_name, e.model_id); });
}

ModelMatches match_device_models(const std::vector<ModelView>& models, std::string_view query) {
  return list_model_matches(
      models, query,
      [](const ModelView& m, auto&& visit) {
        visit(m.pipeline_id);
        visit(m.model_name);
        if (m.alias) visit(*m.alias);
        if (m.display_name) visit(*m.display_name);
      },
      [](const ModelView& m) { return fmt::format("{} [{}]", model_label(m), m.pipeline_id); });
}

CoreError model_lookup_error(const ModelMatches& matches, std::string_view prefix,
                             std::string_view listing_command) {
  if (matches.candidates.empty()) {
    return plain(fmt::format("{} no model called {}; `{}` lists them", prefix, matches.query, listing_command));
  }
  return plain(fmt::format("{} matches more than one model; use its id: {}", matches.query, join(matches.candidates, ", ")));
}

awaitable<Result<ModelView, CoreError>> resolve_model_query(CliContext& ctx, const StatusSnapshot& snapshot,
                                                            std::string query) {
  const auto here = match_device_models(snapshot.models, query);
  if (here.one) co_return snapshot.models[*here.one];
  if (!here.candidates.empty())
    co_return vc::fail(
        model_lookup_error(here, "this device has", vc::facts::cli_command_hint(ctx.settings, "models")));
  // The user may name the model as Brennix's catalogue does; what Brennix cannot say is dropped.
  auto catalogue = co_await fetch_available_models(ctx);
  if (catalogue) {
    const auto offered = match_catalogue(*catalogue, query, CatalogueNames::IdAndName);
    if (offered.one) {
      const std::string& file = (*catalogue)[*offered.one].filename_on_server;
      for (const auto& m : snapshot.models) {
        if (m.model_name == file) co_return m;
      }
    }
  }
  co_return vc::fail(
      model_lookup_error(here, "this device has", vc::facts::cli_command_hint(ctx.settings, "models")));
}

awaitable<Done> set_serving_from_cli(CliContext& ctx, std::string query, bool serve,
                                     std::optional<std::uint64_t> wait_secs) {
  auto snapshot = co_await fetch_agent_status(ctx);
  if (!snapshot) co_return vc::fail(std::move(snapshot).error());
  auto model = co_await resolve_model_query(ctx, *snapshot, std::move(query));
  if (!model) co_return vc::fail(std::move(model).error());
  const bool wait = serve && wait_secs.has_value();
  if (wait && !model->settings) {
    co_return vc::fail(plain(fmt::format(
        "{} isn't a language model, so there's no load to wait for; serve it without --wait", model_label(*model))));
  }
  auto reply = co_await vc::daemon::ask_agent(ctx.root, Request{Request::SetServing{model->pipeline_id, serve}}, ctx.clock);
  const std::string line = serve ? fmt::format("Serving {}.", model_label(*model))
                                 : fmt::format("Stopped serving {}.", model_label(*model));
  if (auto ok = expect_agent_ok(reply, line, ctx.out); !ok) co_return ok;
  if (!wait) co_return Done{};
  co_return co_await wait_until_loaded(ctx, *model, *wait_secs);
}

awaitable<Done> run_models_command(CliCommand::Models command, CliContext& ctx) {
  if (!command.command) co_return co_await models_list(command.json, ctx);
  auto& value = command.command->value;
  if (std::holds_alternative<ModelsCommand::List>(value)) co_return co_await models_list(command.json, ctx);
  if (std::holds_alternative<ModelsCommand::Available>(value)) co_return co_await models_available(command.json, ctx);
  if (auto* deploy = std::get_if<ModelsCommand::Deploy>(&value)) co_return co_await models_deploy(*deploy, ctx);
  if (auto* serve = std::get_if<ModelsCommand::Serve>(&value)) {
    std::optional<std::uint64_t> wait;
    if (serve->wait) wait = serve->timeout;
    co_return co_await set_serving_from_cli(ctx, serve->model, true, wait);
  }
  if (auto* stop = std::get_if<ModelsCommand::Stop>(&value)) {
    co_return co_await set_serving_from_cli(ctx, stop->model, false, std::nullopt);
  }
  if (auto* remove = std::get_if<ModelsCommand::Remove>(&value)) co_return co_await models_remove(*remove, ctx);
  co_return co_await models_set(std::get<ModelsCommand::Set>(value), ctx);
}

}  // namespace tessaryn
