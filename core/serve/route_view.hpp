#pragma once

// The route view: which step of the current routing plan would serve a request now and how each
// step stands (from the circuit breaker and the peer trouble table), without sending anything;
// the route in use and the model-name table derived from it for the health route and the route
// headers; the model-file record of a language-model pipeline; and two small helpers of the
// agent's loop (the first request-signal record).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy/keys.hpp"
#include "core/routing/placement.hpp"
#include "core/routing/state.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/route_headers.hpp"
#include "core/serve/peers.hpp"
#include "core/serve/models.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"

namespace vurn_core::serve {

enum class StepNow : std::uint8_t { InUse = 0, Ready = 1, Failing = 2, Unavailable = 3 };

struct RouteHealth {
  std::optional<routing::Placement> in_use;  // with its plan position
  std::vector<StepNow> now;                  // one per plan step
  std::vector<std::optional<PeerTrouble>> trouble;
  bool rule_active = false;
};

struct ServeContext;

// From the serving proxy's routing state, breaker and peer troubles; none without a routing plan.
std::optional<RouteHealth> current_route_view(const ServeContext& ctx, const policy::RouteKeys& keys,
                                              bool local_serves, runtime::Instant now);

// The route in use and the model-name table that the health route and the route headers show,
// as the telemetry round builds them from the route view: the table maps a served name to its
// display name (a later record winning) and describes the route in use; none and an empty table
// at start.
struct BreakerStatus {
  std::optional<RouteTaken> in_use;
  ModelNames model_names;
  bool operator==(const BreakerStatus&) const = default;
};
BreakerStatus breaker_status_for_telemetry(const std::vector<ServedModel>& models,
                                           const std::optional<RouteHealth>& view);

// Where a language-model pipeline's model file lies and the context it is to run with.
struct ModelFile {
  std::filesystem::path path;
  std::optional<std::uint32_t> context;
  bool fit_more_context = false;
};
// None for other kinds of pipeline, and for a model name that is not one plain path component.
std::optional<ModelFile> resolve_model_file_path(const state::desired::Pipeline& pipeline,
                                                 const std::filesystem::path& root,
                                                 const state::model_settings::ModelSettingsMap& settings);

// What the latest requests showed, as the telemetry round reads it.
struct RequestSignals {
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<std::string> model;     // of the latest finished request
  std::optional<std::string> pipeline;  // the pipeline id of the latest local request
  runtime::Instant tokens_per_second_at{};
  runtime::Instant time_to_first_token_at{};
  runtime::Instant finished_at{};
  std::optional<std::string> endpoint;  // "local", "cloud" or "peer"
  float tokens_per_second = 0;
};
// Nothing known yet, the three instants at the clock's now.
RequestSignals new_request_signals(runtime::Clock& clock);

}  // namespace vurn_core::serve
