#pragma once

// The serving proxy's parts that other layers provide, in the form the proxy reads them: the
// engines' facts from the engine set, metering onto the request statistics queue, and, the other
// way, the proxy's breaker and request signals in the form the telemetry round reads them.
// Start-up wires each once.

#include <cstdint>
#include <memory>

#include "core/engines/context.hpp"
#include "core/reporting/metrics.hpp"
#include "core/runtime/channel.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/context.hpp"
#include "core/serve/meter.hpp"
#include "core/serve/route_view.hpp"
#include "core/serve/speech.hpp"
#include "core/telemetry/analytics.hpp"

namespace vurn_core::daemon {

// The engines' facts as the proxy reads them: the endpoint they publish, the engine key (none
// while none can be made) and each served model's context size; `configured_port` is the local
// engine's port as the settings name it.
serve::EngineFacts engine_facts_of(std::shared_ptr<engines::EngineContext> engines, std::uint16_t configured_port);

// A finished reply of the serving proxy, and a finished transcription (served here, no tokens).
reporting::metrics::FinishedRequestStats request_stats_of(serve::FinishedRequest request);
reporting::metrics::FinishedRequestStats request_stats_of(
    const serve::speech::FinishedTranscription& transcription);

// Metering onto the analytics buffer and the statistics queue: each finished reply and
// transcription is offered without waiting and dropped when the queue is full or gone.
serve::Metering metering_of(std::shared_ptr<telemetry::analytics::AnalyticsBuffer> analytics,
                            runtime::Sender<reporting::metrics::FinishedRequestStats> tx);

// The serving proxy's breaker as the connectivity watch and the round use it.
std::shared_ptr<reporting::metrics::BreakerView> breaker_view(std::shared_ptr<serve::CircuitBreaker> breaker);

// The metrics state of the serving side's request-signal record (the agent starts from
// serve::new_request_signals: nothing known, every instant at the start). An endpoint other than
// "local", "peer" or "cloud" is none.
reporting::metrics::MetricsState metrics_state_from(const serve::RequestSignals& signals);

}  // namespace vurn_core::daemon
