#include "app/src/status.hpp"
#include "app/src/terminal_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "core/daemon/guard.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/root.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/platform/command_path.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/files.hpp"
#include "core/state/session.hpp"
#include "core/status/app_serving.hpp"
#include "core/status/json.hpp"
#include "core/status/problem_words.hpp"
#include "core/telemetry/diagnostics.hpp"

namespace tessaryn {

namespace asio = boost::asio;
namespace status = vc::status;
namespace health = vc::telemetry::health;
using asio::awaitable;
using status::ModelState;

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1000000000ULL) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

std::string format_age(std::uint64_t secs) {
  if (secs < 60) return fmt::format("{}s ago", secs);
  if (secs < 3600) return fmt::format("{}m ago", secs / 60);
  if (secs < 86400) return fmt::format("{}h ago", secs / 3600);
  return fmt::format("{}d ago", secs / 86400);
}

std::string format_gpu_list(const std::vector<GpuView>& gpus) {
  if (gpus.empty()) return "CPU only";
  std::string out;
  for (const auto& g : gpus) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} ({}), {} free", g.name, g.device, format_size(g.free_bytes));
  }
  return out;
}

namespace {

constexpr const char* kNotAnswering = "running but not answering";
// What to do about it, before the logs folder.
constexpr const char* kNotAnsweringHint =
    "an agent holds the control socket but gave no answer; end it (or restart the service) and start it again. "
    "Its log is in ";

// Whole seconds from a non-negative span; a span that is not a number or below 0 counts as 0.
std::uint64_t whole_secs(double span) {
  if (!(span > 0)) return 0;
  if (span >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(span);
}

// A failure as a person reads it: the agent's own words and an engine's reason as they are, an
// error of the program's own layers ("artifact store: http: ...") in the words the windows give it;
// `--verbose` shows the exact text.
std::string failure_words(const std::string& text, std::optional<vc::engines::FailureCause> cause) {
  static constexpr std::string_view kAreas[] = {
      "io: ", "json: ", "http: ", "zenoh: ", "control api: ", "onboarding: ", "artifact store: "};
  const bool internal = std::any_of(std::begin(kAreas), std::end(kAreas),
                                    [&](std::string_view area) { return text.starts_with(area); });
  return internal ? status::problem_sentence(status::ProblemSubject::ModelLoad, text, cause) : text;
}

std::string load_problem(const ModelView& m) { return failure_words(m.load_error.value_or(""), m.load_cause); }

// `unreached`: the local API can't be reached (the status line above says why), so the model
// serves no app though its engine runs it.
std::string serving_text(const ModelView& m, double now_secs, bool unreached) {
  if (m.inference) return *m.inference ? "running inference" : "loaded (inference off)";
  if (!m.port) return unreached ? "running; no app reaches it until the local API serves" : "serving";
  std::string out = unreached ? std::string("running on its engine") : fmt::format("serving on {}", *m.port);
  if (m.context) {
    out += fmt::format(", context {}", *m.context);
    if (m.context_source == "device") out += " (set here)";
    if (m.context_source == "control") out += " (set by Brennix)";
  } else if (vc::status::model_serves_apps(m)) {
    // The model's file doesn't say it: apps are given the model without one.
    out += ", context unknown";
  }
  if (m.settings && m.settings->fit_more_context) out += ", 8-bit context";
  if (m.settings && m.settings->keep_loaded) out += ", kept loaded";
  if (auto state = model_state_text(m, now_secs)) out += ", " + *state;
  if (unreached) out += "; no app reaches it until the local API serves";
  return out;
}

bool engine_serves(const StatusSnapshot& s, const std::string& alias) {
  for (const auto& e : s.engines) {
    if (e.running && std::find(e.models.begin(), e.models.end(), alias) != e.models.end()) return true;
  }
  return false;
}

std::string model_status_text(const StatusSnapshot& s, const ModelView& m, double now_secs, bool live) {
  if (m.progress) {
    std::string out = fmt::format("{} {}%", m.progress->stage, m.progress->pct);
    if (m.progress->bytes_per_sec) out += fmt::format(", {}/s", format_size(*m.progress->bytes_per_sec));
    if (m.progress->eta_secs) out += fmt::format(", {} left", format_duration(*m.progress->eta_secs));
    if (m.replacing) return fmt::format("being replaced: {}; not served until its new file is in", out);
    return out;
  }
  if (!m.installed) {
    // Said as the windows say it; nothing starts it again until the model is deployed again.
    if (m.download_error) {
      return "not served: " + status::sentence_after_colon(status::problem_sentence(
                                  status::ProblemSubject::ModelDownload, *m.download_error));
    }
    if (m.replacing) return "being replaced; not served until its new file is in";
    if (m.retry_at)
      return "download retries in " + format_duration(whole_secs(static_cast<double>(*m.retry_at) - now_secs));
    return "not installed";
  }
  if (!m.serving) return "installed";
  if (m.state == ModelState::Starting) return "starting";
  // A model that failed to load serves nothing, whatever its engine was handed.
  if (m.state == ModelState::Failed)
    return m.load_error ? "not running: " + load_problem(m) : "not running (failed to load)";
  if (m.alias && engine_serves(s, *m.alias))
    return serving_text(m, now_secs, live && s.apps_port_problem.has_value());
  return "not running (engine stopped)";
}

// The listener's words as they hold now: a listener given up on is not tried again, so while a
// program still holds its port a restart alone doesn't serve there.
std::string serve_problem_now(const StatusSnapshot& s, const CliContext& ctx) {
  const std::string& said = *s.serve_problem;
  const auto given_up = said.find(" was held by another program when");
  if (given_up == std::string::npos || ctx.port_holders(s.serve_port).free()) return said;
  return fmt::format("{}; stop the program that holds port {}, then restart {}", said.substr(0, said.find("; ")),
                     s.serve_port, vc::kProductName);
}

std::string engine_models(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += vc::json::quoted_text(n);
  }
  return out + "]";
}

// What the engine runs that serves nothing: the old file of a model being replaced, which it holds
// until the new one is in.
std::string unserved_models(const StatusSnapshot& s, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    const auto m = std::find_if(s.models.begin(), s.models.end(),
                                [&](const ModelView& v) { return v.replacing && v.alias == n; });
    if (m == s.models.end()) continue;
    out += "; " + vc::json::quoted_text(n) +
           (m->download_error ? " isn't served: its new file didn't download"
                              : " is being replaced and isn't served until its new file is in");
  }
  return out;
}

}  // namespace

std::optional<std::string> model_state_text(const ModelView& m, double now_secs) {
  if (!m.state) return std::nullopt;
  switch (*m.state) {
    case ModelState::Starting: return std::string("starting");
    case ModelState::Loading: {
      const double spent = m.state_since ? std::max(0.0, now_secs - *m.state_since) : 0.0;
      if (m.load_expected_secs && *m.load_expected_secs > 0) {
        const double pct = std::clamp(spent / *m.load_expected_secs * 100.0, 0.0, 99.0);
        return fmt::format("loading into memory, about {}%", static_cast<int>(pct));
      }
      return fmt::format("loading into memory, {} so far", format_duration(whole_secs(spent)));
    }
    case ModelState::Loaded:
      if (m.layers_on_gpu && m.layers && *m.layers_on_gpu < *m.layers) {
        return fmt::format("loaded, partly on the CPU ({} of {} layers on the GPU)", *m.layers_on_gpu, *m.layers);
      }
      return std::string("loaded");
    case ModelState::Idle: return std::string("loads on the next request");
    case ModelState::Failed:
      if (m.load_error) return "failed to load: " + load_problem(m);
      return std::string("failed to load");
  }
  return std::nullopt;
}

std::string format_model_line(const StatusSnapshot& s, const ModelView& m, double now_secs, bool live) {
  std::vector<std::string> extras;
  if (m.alias && m.display_name) extras.push_back(*m.alias);
  if (m.size_bytes) extras.push_back(format_size(*m.size_bytes));
  std::string extra;
  for (const auto& e : extras) extra += (extra.empty() ? "" : ", ") + e;
  if (!extra.empty()) extra = " (" + extra + ")";
  // One line, whatever the names from Brennix and the engine's words hold.
  return terminal_text(
      fmt::format("{}{} [{}]: {}", model_label(m), extra, m.pipeline_id, model_status_text(s, m, now_secs, live)));
}

void format_health_block(const health::Health& h, const std::filesystem::path& root, std::uint64_t now_secs,
                         std::ostream& out, bool details) {
  out << "  health: " << health::verdict_word(h.verdict) << '\n';
  for (const auto& c : h.conditions) out << "    " << c << '\n';
  if (!h.recent.empty()) {
    out << "  recent:\n";
    const std::size_t shown = std::min<std::size_t>(h.recent.size(), 10);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& p = h.recent[i];
      const std::uint64_t age = now_secs > p.at ? now_secs - p.at : 0;
      const std::string count = p.count >= 2 ? fmt::format(" (x{})", p.count) : "";
      const std::string sentence = status::recent_problem_sentence(p.message);
      out << fmt::format("    {:>8}  {:<7}  {}{}\n", format_age(age), health::severity_word(p.severity), sentence,
                         count);
      if (details) out << fmt::format("{:21}details: {}\n", "", p.message);
    }
  }
  if (h.verdict != health::Verdict::Healthy) out << "  logs: " << vc::logs_dir(root).string() << '\n';
}

const char* phase_name(status::Phase phase) noexcept {
  switch (phase) {
    case status::Phase::NeedsSetup: return "NeedsSetup";
    case status::Phase::Idle: return "Idle";
    case status::Phase::Deploying: return "Deploying";
    case status::Phase::Serving: return "Serving";
  }
  return "NeedsSetup";
}

void write_status_text(const StatusSnapshot& s, bool live, std::optional<std::uint64_t> file_age_secs,
                       const std::optional<std::string>& control_api_url, CliContext& ctx, bool not_answering,
                       const std::optional<std::string>& path_note) {
  auto& out = ctx.out;
  const auto wall = ctx.clock.wall_now();
  const double now = vc::runtime::unix_seconds_with_fraction(wall);
  if (live) {
    out << fmt::format("{} {} {} ({})\n", vc::kProgramName, s.version, s.edition, phase_name(s.phase));
  } else {
    out << fmt::format("{} {} {} ({})\n", vc::kProgramName, s.version, s.edition,
                       not_answering ? kNotAnswering : "not running");
    const std::string age = file_age_secs ? format_age(*file_age_secs) : "age unknown";
    out << fmt::format("  last known state ({}): {}\n", age, phase_name(s.phase));
  }
  if (s.serving_via) out << fmt::format("  serving via: {} (no model serves on this device)\n", *s.serving_via);
  if (s.device) {
    out << fmt::format("  device: {} ({})\n", s.device->name.value_or("unnamed"), s.device->device_id);
    out << fmt::format("  control link: {}\n", s.transport_connected ? "connected" : "disconnected");
    if (control_api_url) out << fmt::format("  control: {}\n", *control_api_url);
  }
  if (live && s.serve_problem) {
    out << fmt::format("  local API: not serving ({})\n", serve_problem_now(s, ctx));
  } else {
    out << fmt::format("  local API: http://{}:{}/v1\n", s.serve_host(), s.serve_port);
  }
  if (live && s.claude_gateway_taken) {
    out << fmt::format("  Claude gateway: not serving (port {} is held by another program)\n",
                       *s.claude_gateway_taken);
  } else if (live && s.claude_gateway_cut_off) {
    out << "  Claude gateway: not serving (it can't reach the local API; restart Tessaryn Vurn)\n";
  }
  if (s.lan_api) out << fmt::format("  network API: {}\n", *s.lan_api);
  if (s.gpus) out << fmt::format("  gpu: {}\n", format_gpu_list(*s.gpus));
  for (const auto& m : s.models) {
    out << "  model " << format_model_line(s, m, now, live) << '\n';
    if (ctx.verbose && m.load_error) out << fmt::format("{:21}details: {}\n", "", *m.load_error);
  }
  for (const auto& e : s.engines) {
    const char* state = !e.running ? "stopped" : (e.kind == "classify" ? "loaded" : "running");
    // The engine's failure as the model's is said: the exact text only with --verbose.
    const std::string error = e.error ? fmt::format(" ({})", failure_words(*e.error, e.error_cause)) : "";
    out << fmt::format("  {}: {} {}{}{}\n", e.kind, state, engine_models(e.models),
                       e.running ? unserved_models(s, e.models) : std::string(), error);
    if (ctx.verbose && e.error) out << fmt::format("{:21}details: {}\n", "", *e.error);
  }
  if (s.update_available) out << fmt::format("  update available: {}\n", *s.update_available);
  if (path_note) out << fmt::format("  command: {}\n", *path_note);
  format_health_block(s.health, ctx.root, vc::runtime::unix_seconds(wall), out, ctx.verbose);
}

namespace {

// The stored session's Brennix address when it is not the built-in one.
std::optional<std::string> custom_api_url(const std::filesystem::path& root) {
  auto session = vc::state::session::load_session(root);
  if (!session || !*session || (*session)->identity.api_url == vc::facts::kDefaultApiBase) return std::nullopt;
  return (*session)->identity.api_url;
}

struct StoredStatus {
  StatusSnapshot snapshot;
  std::optional<std::uint64_t> age_secs;  // none: the modification time is unknown or ahead
};

// status.json as the agent left it; none when it is missing, unreadable or not a snapshot.
// A snapshot without the port names the one the settings give.
std::optional<StoredStatus> read_stored_status(const std::filesystem::path& root, vc::runtime::WallTime now,
                                               std::uint16_t serve_port) {
  const auto file = vc::status_file_path(root);
  auto bytes = vc::state::files::read_all(file);
  if (!bytes) return std::nullopt;
  auto snapshot = status::read_status_snapshot(*bytes, serve_port);
  if (!snapshot) return std::nullopt;
  StoredStatus stored{std::move(*snapshot), std::nullopt};
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    const auto modified = vc::runtime::WallTime(std::chrono::duration_cast<vc::runtime::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified <= now) {
      stored.age_secs =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
    }
  }
  return stored;
}

// The next step when no agent answered: end the one that holds the socket without answering, or
// start one. A data folder that is a file has no agent to start, which the header says by itself.
void write_next_step(CliContext& ctx, bool not_answering) {
  if (not_answering) {
    ctx.err << "note: " << kNotAnsweringHint << vc::logs_dir(ctx.root).string() << '\n';
    return;
  }
  std::error_code ec;
  if (std::filesystem::exists(ctx.root, ec) && !std::filesystem::is_directory(ctx.root, ec)) return;
  ctx.err << fmt::format("note: start {} with `{}`\n", vc::kProductName, agent_start_hint(ctx));
}

}  // namespace

awaitable<Result<void, CoreError>> run_status_command(CliCommand::Status command, CliContext& ctx) {
  std::optional<StoredStatus> found;
  bool live = false;
  // An agent holds the control socket but gives no answer: said so, never "not running".
  bool not_answering = false;
  auto reply = co_await vc::daemon::ask_agent(ctx.root, Request{Request::Status{}}, ctx.clock);
  if (reply) {
    if (auto* snapshot = std::get_if<StatusSnapshot>(&reply->value)) {
      found = StoredStatus{std::move(*snapshot), std::nullopt};
      live = true;
    }
  } else {
    not_answering = vc::daemon::agent_not_answering(reply.error());
  }
  if (!found) {
    const auto now = ctx.clock.wall_now();
    auto read = [root = ctx.root, now, port = ctx.settings.serve_port] {
      return read_stored_status(root, now, port);
    };
    try {
      found = co_await vc::runtime::spawn_blocking(std::move(read));
    } catch (const std::exception&) {
      found.reset();  // a failed read job counts as no file
    }
  }
  std::optional<std::string> path_note;
  if (!command.json) {
    try {
      path_note = co_await vc::runtime::spawn_blocking(
          [&] { return vc::platform::command_path::command_left_to_another(ctx.dirs, ctx.root); });
    } catch (const std::exception&) {
      path_note.reset();
    }
  }
  if (!found) {
    if (command.json) {
      ctx.out << (not_answering ? "{\"running\":true,\"answering\":false}\n" : "{\"running\":false}\n");
    } else {
      ctx.out << vc::kProgramName
              << (not_answering ? std::string(" ") + kNotAnswering : std::string(" not running")) << '\n';
      if (path_note) ctx.out << fmt::format("  command: {}\n", *path_note);
    }
    // A script reading the JSON form learns "running" from it; a person is told what to do.
    if (not_answering || !command.json) write_next_step(ctx, not_answering);
    co_return Result<void, CoreError>{};
  }

  vc::json::Value value = status::to_json(found->snapshot);
  if (value.is_object()) {
    value.set("running", vc::json::Value(live || not_answering));
    if (not_answering) value.set("answering", vc::json::Value(false));
  }
  if (command.diagnostics) {
    const std::string report =
        vc::telemetry::diagnostics::build_diagnostics_report(ctx.root, vc::json::write_pretty(value));
    auto written = vc::write_file_atomic(*command.diagnostics, report, true);
    if (!written) {
      // Still the input/output error, said with the file it is about.
      const std::error_code code = written.error().io_code();
      if (written.error().is_disk_full()) {
        co_return vc::fail(CoreError::io(
            code, fmt::format("the diagnostics file {} couldn't be written: the disk that holds it is full; free "
                              "some space there and try again",
                              command.diagnostics->string())));
      }
      co_return vc::fail(CoreError::io(
          code, fmt::format("the diagnostics file {} couldn't be written ({})", command.diagnostics->string(),
                            code ? code.message() : written.error().detail())));
    }
    ctx.out << "diagnostics written to " << command.diagnostics->string() << '\n';
    co_return Result<void, CoreError>{};
  }
  if (command.json) {
    ctx.out << vc::json::write_pretty(value) << '\n';
    co_return Result<void, CoreError>{};
  }
  std::optional<std::string> api_url;
  if (found->snapshot.device) {
    auto load = [root = ctx.root] { return custom_api_url(root); };
    try {
      api_url = co_await vc::runtime::spawn_blocking(std::move(load));
    } catch (const std::exception&) {
      api_url.reset();
    }
  }
  write_status_text(found->snapshot, live, found->age_secs, api_url, ctx, not_answering, path_note);
  if (!live) write_next_step(ctx, not_answering);
  co_return Result<void, CoreError>{};
}

}  // namespace tessaryn
