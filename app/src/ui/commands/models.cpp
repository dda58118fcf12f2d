#include "app/src/ui/commands/models.hpp"

#include <limits>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/control/messages.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/engines/llm/sizing.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/json/write.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/reporting/telemetry_publish.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "core/status/json.hpp"
#include "core/status/problem_words.hpp"

namespace tessaryn::ui::commands {

namespace asio = boost::asio;
namespace json = vurn_core::json;
namespace daemon = vurn_core::daemon;
namespace status = vurn_core::status;
namespace model_files = vurn_core::lifecycle::model_files;
namespace sizing = vurn_core::engines::llm::sizing;
using asio::awaitable;
using daemon::AgentRequest;

namespace {

constexpr std::string_view kServingNotConfirmed = "Vurn didn't confirm the change. Its log says why.";
constexpr std::string_view kSettingsNotConfirmed = "Not saved: Vurn didn't confirm the new settings. Its log says why.";
constexpr std::uint64_t kGiB = 1ull << 30;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::filesystem::path model_path(const std::filesystem::path& root, const status::ModelView& m) {
  return root / "models" / m.model_name;
}

const status::ModelView* find_model(const status::StatusSnapshot& s, std::string_view pipeline_id) {
  for (const auto& m : s.models) {
    if (m.pipeline_id == pipeline_id) return &m;
  }
  return nullptr;
}

void write_step(json::Writer& w, const model_files::ContextChoice& c) {
  w.begin_object().member("tokens", c.context).member("bytes", c.f16_bytes).member("compact_bytes", c.q8_bytes);
  w.end_object();
}

// The device's Brennix client from its saved session.
vurn_core::Result<std::shared_ptr<vurn_core::control::ControlApi>, std::string> control_client_from_session(
    CommandEnv& env, const asio::any_io_executor& ex) {
  auto session = vurn_core::state::session::load_session(env.ui.root);
  if (!session) return vurn_core::fail(session.error().text());
  if (!*session) return vurn_core::fail(vurn_core::CoreError::not_onboarded().text());
  return env.control_client(ex, (*session)->identity);
}

std::string deploy_failure_text(const vurn_core::CoreError& error) {
  if (error.is(vurn_core::ErrorKind::Http)) return "The request didn't reach Brennix. Check this computer's connection";
  if (auto detail = vurn_core::control::control_error_detail(error)) return "Brennix refused the request: " + *detail;
  return fmt::format("Brennix couldn't take the request ({})", vurn_core::hide_home_in_text(error.text()));
}

}  // namespace

std::string as_sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  text += '.';
  return text;
}

awaitable<Answer> status_command(CommandEnv& env, const Args&) {
  co_return status::status_json_for_windows(get_ui_status(env.ui));
}

awaitable<Answer> set_serving(CommandEnv& env, const Args& args) {
  const std::string& pipeline_id = args.text(0);
  const bool serve = args.flag(1);
  if (serve) {
    if (auto reason = vurn_core::reporting::telemetry_publish::model_not_servable_reason(
            get_ui_status(env.ui).models, pipeline_id)) {
      co_return fail_with(as_sentence(std::string(*reason)));
    }
  }
  auto sent = co_await request_agent(env.ui.requests, AgentRequest{AgentRequest::SetServing{pipeline_id, serve}});
  if (!sent) co_return fail_with(std::move(sent).error());
  const bool confirmed = co_await daemon::ipc::await_serving_confirmation(env.ui.status, pipeline_id, serve, env.clock);
  env.windows.emit("status", json::write_compact(status::status_json_for_windows(get_ui_status(env.ui))));
  if (!confirmed) co_return fail_with(std::string(kServingNotConfirmed));
  co_return null_answer();
}

awaitable<Answer> set_model_settings(CommandEnv& env, const Args& args) {
  const std::string& pipeline_id = args.text(0);
  const auto& settings = args.settings(1);
  auto sent =
      co_await request_agent(env.ui.requests, AgentRequest{AgentRequest::SetModelSettings{pipeline_id, settings}});
  if (!sent) co_return fail_with(std::move(sent).error());
  const bool confirmed =
      co_await daemon::ipc::await_settings_confirmation(env.ui.status, pipeline_id, settings, env.clock);
  if (!confirmed) co_return fail_with(std::string(kSettingsNotConfirmed));
  co_return null_answer();
}

awaitable<Answer> remove_model(CommandEnv& env, const Args& args) {
  auto [tx, rx] = vurn_core::runtime::oneshot<daemon::RemovalOutcome>();
  auto sent = co_await request_agent(env.ui.requests,
                                     AgentRequest{AgentRequest::RemoveModel{args.text(0), std::move(tx)}});
  if (!sent) co_return fail_with(std::move(sent).error());
  auto outcome = co_await daemon::ipc::await_removal_confirmation(std::move(rx), env.clock);
  if (!outcome) co_return fail_with(std::move(outcome).error());
  co_return null_answer();
}

awaitable<Answer> cancel_download(CommandEnv& env, const Args& args) {
  co_return co_await tell_agent(env, AgentRequest{AgentRequest::CancelDeploy{args.text(0)}});
}

std::uint64_t memory_slots(std::uint64_t total_memory) {
  if (total_memory < 16 * kGiB) return 1;
  if (total_memory < 32 * kGiB) return 2;
  return 3;
}

bool catalogue_fits(std::uint64_t budget, std::uint64_t size) {
  const std::uint64_t fifth = static_cast<std::uint64_t>((static_cast<unsigned __int128>(size) * 4096) / 20480);
  return budget >= sat_add(size, fifth);
}

std::optional<json::Value> compute_context_choices(const ContextInputs& in, const vurn_core::engines::gpu::GpuProbe& gpu) {
  auto plan = model_files::plan_context_choices(in.path, in.context.has_value(), in.context.value_or(0));
  if (!plan) return std::nullopt;

  std::vector<model_files::ModelRef> refs;
  for (const auto& o : in.others) refs.push_back(model_files::ModelRef{o.path, o.context, o.fit_more_context});
  const auto automatic = model_files::check_models_fit(gpu, in.path, in.fit_more_context, refs);

  json::Value out;
  json::Writer w(out);
  w.begin_object().member("trained", plan->context_length).key("steps").begin_array();
  for (const auto& c : plan->options) write_step(w, c);
  w.end_array().member("weights", plan->size.value_or(0)).key("current");
  if (plan->custom) {
    write_step(w, *plan->custom);
  } else {
    w.null();
  }
  w.member("ram", in.total_memory).member("budget", gpu.memory_budget_bytes());
  if (auto cached = gpu.cached_gpu_memory()) {
    w.member("gpus", cached->second);
  } else {
    w.key("gpus").null();
  }
  w.member("slots", memory_slots(in.total_memory)).key("others").begin_array();
  for (const auto& o : in.others) {
    std::uint64_t bytes = model_files::model_file_size(o.path).value_or(0);
    if (o.context) {
      if (auto shape = model_files::read_model_shape(o.path)) {
        bytes = sat_add(bytes, sizing::cache_bytes(*shape, *o.context, o.fit_more_context));
      }
    }
    w.begin_object().member("pipeline_id", o.pipeline_id).member("bytes", bytes).end_object();
  }
  w.end_array().member("auto", automatic).end_object();
  return out;
}

awaitable<Answer> model_context_choices(CommandEnv& env, const Args& args) {
  const std::string& pipeline_id = args.text(0);
  const auto snapshot = get_ui_status(env.ui);
  const status::ModelView* model = find_model(snapshot, pipeline_id);
  if (!model) co_return fail_with(fmt::format("no model {} on this device", pipeline_id));
  ContextInputs in;
  in.path = model_path(env.ui.root, *model);
  in.context = model->context;
  in.fit_more_context = model->settings && model->settings->fit_more_context;
  for (const auto& m : snapshot.models) {
    if (!m.serving || !m.installed || m.pipeline_id == pipeline_id || !m.settings) continue;
    in.others.push_back(OtherModelInput{m.pipeline_id, model_path(env.ui.root, m), m.context, m.settings->fit_more_context});
  }
  auto gpus = snapshot.gpus;
  auto& clock = env.clock;
  std::optional<json::Value> choices;
  auto job = [in = std::move(in), gpus = std::move(gpus), &clock]() mutable {
    in.total_memory = vurn_core::facts::total_memory_bytes();
    // The agent's GPU list as the status carries it stands in for its probe's cache.
    vurn_core::engines::gpu::GpuProbe probe(clock);
    if (gpus) probe.store_probed_gpus(std::move(*gpus));
    return compute_context_choices(in, probe);
  };
  try {
    choices = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail_with(std::string("Working out the context sizes failed: ") + e.what());
  }
  if (!choices) co_return null_answer();
  co_return std::move(*choices);
}

awaitable<Answer> catalog(CommandEnv& env, const Args&) {
  const auto ex = co_await asio::this_coro::executor;
  auto client = control_client_from_session(env, ex);
  if (!client) co_return fail_with(std::move(client).error());
  auto listing = co_await (*client)->available_models();
  if (!listing) co_return fail_with(listing.error().text());
  std::map<std::string, std::string> names;
  for (const auto& m : listing->models) names[m.model_id] = m.display_name;
  (void)co_await request_agent(env.ui.requests, AgentRequest{AgentRequest::CatalogueNames{std::move(names)}});
  // The agent's GPU list as the status carries it stands in for its probe's cache.
  vurn_core::engines::gpu::GpuProbe probe(env.clock);
  if (auto gpus = get_ui_status(env.ui).gpus) probe.store_probed_gpus(std::move(*gpus));
  const std::uint64_t budget = probe.memory_budget_bytes();
  json::Value out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& m : listing->models) {
    if (m.model_type != "language_models" && m.model_type != "audio_transcription") continue;
    w.begin_object().member("model_id", m.model_id).member("display_name", m.display_name);
    w.member("size_bytes", m.size_bytes).member("filename_on_server", m.filename_on_server);
    w.member("fits", catalogue_fits(budget, m.size_bytes)).end_object();
  }
  w.end_array();
  co_return out;
}

awaitable<Answer> request_deploy(CommandEnv& env, const Args& args) {
  const std::string& model_id = args.text(0);
  const auto ex = co_await asio::this_coro::executor;
  auto client = control_client_from_session(env, ex);
  if (!client) co_return fail_with(std::move(client).error());
  auto requested = co_await (*client)->request_deploy(model_id);
  if (!requested) {
    LOG_WARN(kTarget, "deploy request failed", {"model_id", model_id}, {"error", requested.error()});
    co_return fail_with(deploy_failure_text(requested.error()));
  }
  if (requested->already_installed()) {
    const auto snapshot = get_ui_status(env.ui);
    const status::ModelView* model = find_model(snapshot, model_id);
    if (!model || !model->installed) {
      LOG_WARN(kTarget, "Brennix lists the model on this device, which doesn't have it", {"model_id", model_id});
      co_return fail_with(
          "Brennix lists this model as on this device already, so it sent no download. Remove it from this device in "
          "Brennix first");
    }
  }
  co_return null_answer();
}

}  // namespace tessaryn::ui::commands
