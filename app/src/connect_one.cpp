// `connect TOOL`: the options and the project folder checked, then with `--print` only the
// preview of what would be written, else the app pointed at the agent through the connect
// engine's change runner, with the undo command to use.

#include "app/src/connect.hpp"
#include "app/src/connect_steps.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/connect/apps.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/ports.hpp"
#include "core/connect/routes.hpp"
#include "core/daemon/guard.hpp"
#include "core/facts/settings.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/status/app_serving.hpp"
#include "core/status/labels.hpp"

namespace tessaryn::connect_cli {

namespace {

// Why no app can be pointed at the agent now, when a model is meant to serve but serves no app (its
// load failed, or the engine doesn't list it yet); none otherwise, also when no model is meant to
// serve (the connect itself says so). The ports are asked about before.
std::optional<std::string> why_no_model_serves(const StatusSnapshot& snapshot, std::string_view app,
                                               const vc::facts::Settings& settings) {
  if (vc::status::model_serves_any_app(snapshot)) return std::nullopt;
  const ModelView* waiting = nullptr;
  for (const ModelView& m : snapshot.models) {
    if (!m.installed || !m.serving || !m.settings) continue;
    if (m.state == vc::status::ModelState::Failed) {
      return fmt::format("{} didn't load, so no model can answer {} now; `{}` shows why",
                         vc::status::model_label(m), app, vc::facts::cli_command_hint(settings, "status"));
    }
    if (!waiting) waiting = &m;
  }
  if (!waiting) return std::nullopt;
  return fmt::format("{} isn't running yet, so no model can answer {} now; try again in a moment",
                     vc::status::model_label(*waiting), app);
}

// Brennix offers models to a registered device only: on one that isn't, no model serves because
// the device was never registered, which is the step to take first.
std::optional<CoreError> unregistered_device_error(const CliContext& ctx) {
  auto session = vc::state::session::load_session(ctx.root);
  if (!session || *session) return std::nullopt;
  return CoreError::app_change(
      "no_model_served",
      fmt::format("this device isn't registered, so Brennix can't offer it a model yet; register it with `{}`",
                  vc::facts::cli_command_hint(ctx.settings, "register --registration-key <key>")));
}

// What a connect would write. One file is printed as it is; several each under a "==> <file> <=="
// line, as `head` shows several files. Each text ends with a line break, so that the next one's
// heading, or the shell's prompt, starts a line of its own.
void print_preview(const cn::Preview& preview, CliContext& ctx) {
  std::string paths;
  for (const auto& f : preview.files) paths += (paths.empty() ? "" : ", ") + shown(f.path, ctx);
  ctx.err << fmt::format("note: connecting changes {}\n", paths);
  for (const auto& n : preview.notes) ctx.err << "note: " << n << '\n';
  ctx.err << std::flush;
  const bool headed = preview.files.size() > 1;
  bool first = true;
  for (const auto& f : preview.files) {
    if (headed) ctx.out << (first ? "" : "\n") << fmt::format("==> {} <==\n", shown(f.path, ctx));
    first = false;
    ctx.out << f.text;
    if (!f.text.empty() && f.text.back() != '\n') ctx.out << '\n';
  }
  ctx.out << std::flush;
}

// Asks the running agent to bind the Claude gateway and keep it before a file names its port:
// none once it listens, else why Claude can't be pointed there.
awaitable<std::optional<CoreError>> hold_claude_gateway(CliContext& ctx) {
  auto reply = co_await vc::daemon::ask_agent(ctx.root, Request{Request::HoldClaudeGateway{}}, ctx.clock);
  if (!reply) {
    co_return CoreError::other(fmt::format("couldn't reach the agent: {}", reach_failure_text(reply.error())));
  }
  if (reply->is_ok()) co_return std::nullopt;
  const std::string* text = reply->err_text();
  co_return CoreError::app_change(
      "no_model_served",
      text ? *text : fmt::format("unexpected reply from the agent: {}", reply_debug_text(*reply)));
}

// The connect is done with the gateway, its change made or refused: the agent's gateway listens on
// from now on only for the Claude apps its files name (an agent that doesn't answer lets the hold
// lapse).
awaitable<void> end_claude_gateway_hold(CliContext& ctx) {
  (void)co_await vc::daemon::ask_agent(ctx.root, Request{Request::EndClaudeGatewayHold{}}, ctx.clock);
}

}  // namespace

awaitable<Result<void, CoreError>> connect_one(const CliCommand::Connect& c, CliContext& ctx) {
  const std::string tool = c.tool.value_or(std::string());
  // The agent's status first, for the API the apps are pointed at: the registry is made once, on
  // it. What the person asked for is still checked before the status is looked at.
  std::string api = offline_api(ctx);
  auto status = co_await fetch_agent_status(ctx);
  if (status) api = cn::local_api_base(status->serve_port);
  const CliApps apps(ctx, api);
  const cn::Integration* app = apps.registry.find(tool);
  if (!app) co_return vc::fail(CoreError::other(fmt::format("unknown app {}", tool)));
  auto options_ok = cn::unsupported_options_error(app->descriptor(), {.model = c.model.has_value(),
                                                                      .context = c.context.has_value(),
                                                                      .project = c.project.has_value(),
                                                                      .print = c.print});
  if (!options_ok) co_return vc::fail(std::move(options_ok).error());
  auto ready = co_await vc::runtime::spawn_blocking([&] { return app->preflight(); });
  if (!ready) co_return vc::fail(std::move(ready).error());
  std::optional<std::string> project;
  if (c.project) {
    auto folder = project_folder(*c.project, true);
    if (!folder) co_return vc::fail(std::move(folder).error());
    project = std::move(*folder);
  }

  Offer offer;
  if (status) {
    auto made = offer_of(*status, ctx.root);
    if (!made) co_return vc::fail(std::move(made).error());
    offer = std::move(*made);
  } else if (c.print && c.model) {
    // A preview needs no agent: the one model asked for, on the port an agent would serve.
    cn::OfferedModel m;
    m.name = *c.model;
    m.context = c.context;
    offer.served.push_back(std::move(m));
  } else {
    co_return vc::fail(std::move(status).error());
  }
  if (status && offer.served.empty()) {
    if (auto why = unregistered_device_error(ctx)) co_return vc::fail(std::move(*why));
  }
  const cn::ConnectOptions options{c.model, c.context, project, c.replace};

  if (c.print) {
    auto preview = co_await vc::runtime::spawn_blocking([&] {
      return app->preview_config(cn::PreviewTarget{offer.served, api}, options);
    });
    if (!preview) co_return vc::fail(std::move(preview).error());
    print_preview(*preview, ctx);
    // The preview points at the ports an agent gives; one another program holds reaches no agent.
    if (status) {
      if (auto why = vc::status::why_apps_miss_the_agent(vc::status::app_ports(*status),
                                                         app->descriptor().needs_claude_gateway)) {
        ctx.err << fmt::format("note: {} would get no answers from these settings now: {}\n", app->display_name(),
                               *why);
      }
    }
    co_return Result<void, CoreError>{};
  }

  bool held = false;
  if (status) {
    // An app is pointed only at a port the agent holds itself: the gateway's port is looked at now,
    // for another account may have taken it since the agent last looked.
    const bool claude = app->descriptor().needs_claude_gateway;
    const auto ports = cn::app_ports_now(*status, ctx.settings.claude_gateway_port);
    if (auto why = vc::status::why_apps_miss_the_agent(ports, claude)) {
      co_return vc::fail(CoreError::app_change("no_model_served", std::move(*why)));
    }
    if (auto why = why_no_model_serves(*status, app->display_name(), ctx.settings)) {
      co_return vc::fail(CoreError::app_change("no_model_served", std::move(*why)));
    }
    // The gateway listens before any file names its port; each write looks again that it does.
    // The hold keeps it listening until the change is made or refused, whatever a disconnect
    // meanwhile leaves.
    if (claude) {
      held = true;
      if (auto refused = co_await hold_claude_gateway(ctx)) {
        co_await end_claude_gateway_hold(ctx);
        co_return vc::fail(std::move(*refused));
      }
    }
  }
  const fs::path dir = cn::connect_state_dir(ctx.root);
  bool installed = true;
  auto report = co_await vc::runtime::spawn_blocking([&]() -> cn::ChangeResult {
    installed = app->is_installed();
    const auto action = cn::connect_action(dir, tool, c.model.has_value());
    return cn::run_app_change({}, dir, ctx.connect->changes, tool, action, cn::ChangeOrigin::Cli,
                              [&](const cn::JobContext& job) {
                                return cn::connect_app(job, *app, dir, ctx.connect->used, offer.served, options);
                              });
  });
  if (held) co_await end_claude_gateway_hold(ctx);
  // An app that can't be connected without its program says so in its error alone.
  if (!report) co_return vc::fail(std::move(report).error());
  if (!installed) {
    ctx.err << fmt::format("note: {} wasn't found on this computer; get it from https://{}.\n",
                           app->display_name(), app->descriptor().download_page);
  }
  print_change_report(*report, ctx);
  if (auto desired = vc::state::desired::load_desired_state(ctx.root)) {
    const cn::RoutingView routing{desired->routing, desired->routing_policy ? &*desired->routing_policy : nullptr};
    if (auto note = cn::routing_notes_for_app(app->descriptor(), routing)) ctx.err << "note: " << *note << '\n';
  }
  const std::string undo = c.project ? fmt::format("disconnect {} --project {}", tool, shown(*project, ctx))
                                     : fmt::format("disconnect {}", tool);
  ctx.out << fmt::format("Undo with `{}`.\n", vc::facts::cli_command_hint(ctx.settings, undo));
  co_return Result<void, CoreError>{};
}

}  // namespace tessaryn::connect_cli
