#pragma once

// The agent's published status: the snapshot and the records nested in it. These are plain values
// that own their contents; equality is whole-value equality (absent equals only absent, a float
// that is not a number equals nothing), which the status publisher relies on to publish only a
// changed snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/document.hpp"
#include "core/routing/report.hpp"
#include "core/state/model_settings.hpp"
#include "core/telemetry/health.hpp"
#include "core/engines/engine_health.hpp"
#include "core/status/states.hpp"

namespace vurn_core::status {

using vurn_core::state::model_settings::ModelSettings;
// The engines' own records, as the snapshot carries them.
using engines::EngineHealth;
// One GPU device as the engine build's device listing found it.
using GpuView = engines::gpu::GpuView;

// Download progress of one model.
struct ProgressView {
  std::string stage;
  std::uint8_t pct = 0;
  std::optional<std::uint64_t> bytes_per_sec;
  std::optional<std::uint64_t> eta_secs;

  friend bool operator==(const ProgressView&, const ProgressView&) = default;
};

// One model pipeline of the device as the agent sees it.
struct ModelView {
  std::string pipeline_id;
  std::string model_name;
  std::optional<std::string> display_name;
  std::optional<std::string> alias;
  bool installed = false;
  bool serving = false;
  std::optional<std::uint16_t> port;
  std::optional<ProgressView> progress;
  std::optional<std::uint32_t> context;
  std::optional<std::string> context_source;
  std::optional<std::uint64_t> context_budget;
  std::optional<ModelSettings> settings;
  std::optional<std::uint64_t> size_bytes;
  std::optional<ModelState> state;
  std::optional<std::string> load_error;
  // Where the load failure lies, beside load_error (the model store, when it was about fetching
  // the engine); none for the engine itself.
  std::optional<engines::FailureCause> load_cause;
  std::optional<double> state_since;
  std::optional<double> load_expected_secs;
  std::optional<std::uint32_t> layers_on_gpu;
  std::optional<std::uint32_t> layers;
  std::optional<bool> inference;
  std::optional<std::string> download_error;
  std::optional<std::uint64_t> retry_at;
  std::optional<bool> tools;
  bool backup = false;
  // A deploy replaces the model that served under `alias` with a new file: nothing serves under
  // that name until the file is in (the download runs, or failed).
  bool replacing = false;

  friend bool operator==(const ModelView&, const ModelView&) = default;
};

// One destination of the route.
struct RouteStep {
  std::string kind;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> pipeline_id;
  std::optional<StepState> now;
  std::optional<PeerTrouble> trouble;
  std::optional<std::string> endpoint;

  friend bool operator==(const RouteStep&, const RouteStep&) = default;
};

// Where this device's inference requests are sent now.
struct RouteView {
  std::optional<std::string> revision;
  std::vector<RouteStep> steps;
  bool rules = false;
  bool fixed = false;
  std::optional<vurn_core::policy::RoutingRefusal> refused;
  std::optional<RouteStep> by_rule;

  friend bool operator==(const RouteView&, const RouteView&) = default;
};

// This device's identity at Brennix.
struct DeviceView {
  std::string device_id;
  std::optional<std::string> name;

  friend bool operator==(const DeviceView&, const DeviceView&) = default;
};

// The agent's whole status.
struct StatusSnapshot {
  std::string version;
  std::string edition;
  Phase phase = Phase::NeedsSetup;
  std::vector<EngineHealth> engines;
  std::optional<std::string> update_available;
  std::optional<DeviceView> device;
  std::vector<ModelView> models;
  bool transport_connected = false;
  std::optional<std::string> hostname;
  std::uint16_t serve_port = 8100;
  // Why the local API does not listen on `serve_port` (the listener's words: "port 8100 was held by
  // another program when Tessaryn Vurn started; …"); none while it does.
  std::optional<std::string> serve_problem;
  // The Claude gateway's port while another program holds it (the gateway isn't the agent's
  // listener there, so no Claude app is pointed at it); none while the gateway holds it or can.
  std::optional<std::uint16_t> claude_gateway_taken;
  // The Claude gateway can't reach the serving proxy (the proxy's listener for it couldn't be
  // opened): no Claude app is served.
  bool claude_gateway_cut_off = false;
  // The agent holds 127.0.0.1 at the serving port but no [::1] (this computer has no IPv6
  // loopback): a person is given 127.0.0.1 rather than `localhost` (serve_host()).
  bool serve_ipv4_only = false;
  std::optional<std::string> lan_api;
  std::optional<std::vector<GpuView>> gpus;
  std::optional<vurn_core::routing::report::RoutingStatusReport> routing;
  std::optional<std::string> serving_via;
  // apps_can_be_served of this snapshot, for readers that can't ask it themselves (the pages).
  bool serves_apps = false;
  // While a model serves apps but a port keeps them from this agent: the one reason, as
  // why_apps_miss_the_agent words it, for an app through the local API and for one through the
  // Claude gateway (apps_port_problems). None while no model serves apps: that is then the reason.
  std::optional<std::string> apps_port_problem;
  std::optional<std::string> claude_port_problem;
  // Why no app reaches this agent's local API at `serve_port`, as why_apps_miss_the_agent words it,
  // whether or not a model serves apps: what a person is told in place of the address to use.
  std::optional<std::string> local_api_problem;
  std::uint64_t connect_revision = 0;
  bool removed_from_control = false;
  vurn_core::telemetry::health::Health health;
  std::optional<RouteView> route;

  // The name of this computer a person is given for the local API: `localhost`, which a client may
  // take to 127.0.0.1 or [::1], while the agent holds both at its port, else 127.0.0.1.
  std::string_view serve_host() const { return serve_ipv4_only ? "127.0.0.1" : "localhost"; }

  // Every member of its field list (fields.hpp), the numbers, flags and enums first, stopping at the
  // first difference: what is compared is what is published.
  friend bool operator==(const StatusSnapshot& a, const StatusSnapshot& b);
};

}  // namespace vurn_core::status
