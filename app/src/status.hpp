#pragma once

// The status lines of the command line (the `status` command, the `models` list and the waits
// of `models serve` and `models deploy`) and the `status` command itself. The formatters are pure
// functions of the snapshot and the time they are given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/runner.hpp"
#include "core/status/labels.hpp"
#include "core/status/records.hpp"
#include "core/telemetry/health.hpp"

namespace tessaryn {

using vc::status::GpuView;

// Below 10^9 bytes "{:.1} MB" of 10^6, else "{:.1} GB" of 10^9.
std::string format_size(std::uint64_t bytes);
// "{} s" below a minute; else the minutes rounded up, "{} min", or "{} h {} min" from an hour.
using vc::status::format_duration;
// "{}s ago", "{}m ago", "{}h ago", "{}d ago", each in whole units rounded down.
std::string format_age(std::uint64_t secs);
// "{name} ({device}), {free} free" joined by "; ", or "CPU only".
std::string format_gpu_list(const std::vector<GpuView>& gpus);

// The model's name in messages: its display name, else its alias, else its model name.
using vc::status::model_label;

// The text of a model's load state at `now_secs` (Unix seconds), when it has one.
std::optional<std::string> model_state_text(const ModelView& model, double now_secs);
// "{label}{ (extras)} [{pipeline_id}]: {status}".
// `live`: the snapshot is the running agent's, whose local API problem (apps_port_problem) holds now.
std::string format_model_line(const StatusSnapshot& snapshot, const ModelView& model, double now_secs,
                              bool live = true);

// The health part of the status text, each line beginning with two spaces. Each recent problem
// reads as one sentence; with `details` its exact log text follows on a "details:" line.
void format_health_block(const vc::telemetry::health::Health& health, const std::filesystem::path& root,
                         std::uint64_t now_secs, std::ostream& out, bool details = false);

// The phase by its variant's name: NeedsSetup, Idle, Deploying, Serving.
const char* phase_name(vc::status::Phase phase) noexcept;

// The whole text report of a snapshot: live, or read back from the status file `age` ago (none:
// the age is unknown); `control_api_url` is the stored session's Brennix address when it is not
// the built-in one.
// `not_answering`: an agent holds the control socket but did not answer, so the snapshot is the
// file's and the header says "running but not answering" in place of "not running".
// `path_note`: another install's command keeps the name `tessaryn` on PATH (what was left and why).
void write_status_text(const StatusSnapshot& snapshot, bool live, std::optional<std::uint64_t> file_age_secs,
                       const std::optional<std::string>& control_api_url, CliContext& ctx,
                       bool not_answering = false, const std::optional<std::string>& path_note = std::nullopt);

// status [--json] [--diagnostics PATH]: from the running agent, else from status.json.
boost::asio::awaitable<Result<void, CoreError>> run_status_command(CliCommand::Status command, CliContext& ctx);

}  // namespace tessaryn
