#include "core/daemon/serving_parts.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "core/engines/llm/model_start.hpp"
#include "core/json/json.hpp"
#include "core/lifecycle/model_runtime.hpp"
#include "core/routing/report.hpp"

namespace vurn_core::daemon {

namespace metrics = reporting::metrics;

namespace {

// The start of a model's server for a request, and why the request can't go now.
boost::asio::awaitable<std::optional<std::string>> start_model_for_request(
    std::shared_ptr<engines::EngineContext> engines, std::string model, http::Client& client) {
  runtime::Clock& clock = engines->clock();
  auto started = co_await engines::llm::start_model_server(std::move(engines), client, clock, std::move(model));
  co_return std::move(started.refusal);
}

}  // namespace

serve::EngineFacts engine_facts_of(std::shared_ptr<engines::EngineContext> engines,
                                   std::uint16_t configured_port) {
  serve::EngineFacts facts;
  facts.endpoint = engines->backend().subscribe();
  facts.key = [engines] { return lifecycle::model_runtime::engine_key_for_requests(*engines); };
  facts.key_generation = &engines->engine_key_generation();
  facts.served_model_context = [engines](std::string_view model) { return engines->served_model_context(model); };
  facts.foreign_model_port = [engines](std::string_view model) { return engines->foreign_model_port(model); };
  facts.model_start_needed = [engines](std::string_view model) {
    return engines::llm::model_start_needed(*engines, model);
  };
  facts.start_model = [engines](std::string model, http::Client& client) {
    return start_model_for_request(engines, std::move(model), client);
  };
  facts.configured_port = configured_port;
  return facts;
}

namespace {

metrics::FinishedRequestStats stats_of(serve::FinishedRequest&& request) {
  metrics::FinishedRequestStats out;
  out.kind = metrics::FinishedRequestStats::Kind::Generation;
  out.model = std::move(request.model);
  out.started = request.started_at;
  out.duration_secs = request.duration_secs;
  out.ttft_ms = request.ttft_ms;
  out.destination = std::move(request.destination);
  out.generated_tokens = request.completion_tokens;
  out.prompt_tokens = request.prompt_tokens;
  out.prompt_length = request.prompt_chars;
  out.stream = request.streamed;
  out.token_source = std::move(request.token_source);
  return out;
}

}  // namespace

metrics::FinishedRequestStats request_stats_of(serve::FinishedRequest request) {
  return stats_of(std::move(request));
}

metrics::FinishedRequestStats request_stats_of(const serve::speech::FinishedTranscription& transcription) {
  metrics::FinishedRequestStats out;
  out.kind = metrics::FinishedRequestStats::Kind::AudioTranscription;
  out.audio_bytes = transcription.audio_bytes;
  out.model = transcription.model;
  out.started = transcription.started;
  out.duration_secs = transcription.seconds;
  out.destination = "local";
  out.token_source = "none";
  return out;
}

serve::Metering metering_of(std::shared_ptr<telemetry::analytics::AnalyticsBuffer> analytics,
                            runtime::Sender<metrics::FinishedRequestStats> tx) {
  serve::Metering metering;
  metering.analytics = std::move(analytics);
  metering.stats = true;
  // Taken as the sink passes it on, and moved once into the queue's record.
  metering.finished_requests = [tx](serve::FinishedRequest&& request) mutable {
    (void)tx.try_send(stats_of(std::move(request)));
  };
  metering.finished_transcriptions = [tx](serve::speech::FinishedTranscription transcription) mutable {
    (void)tx.try_send(request_stats_of(transcription));
  };
  return metering;
}

std::shared_ptr<metrics::BreakerView> breaker_view(std::shared_ptr<serve::CircuitBreaker> breaker) {
  auto view = std::make_shared<metrics::BreakerView>();
  view->marked = [breaker] { return breaker->offline_keys(); };
  view->remove_marked = [breaker](std::string_view key) { return breaker->remove_marked(key); };
  view->failing = [breaker](runtime::Instant now) {
    std::vector<routing::report::FailingDestination> out;
    for (const auto& f : breaker->failing_destinations_report(now)) {
      // The report's records in the form the metrics message carries.
      auto r = routing::report::read_json(serve::failing_destination_json(f),
                                          json::Tag<routing::report::FailingDestination>{});
      if (r) out.push_back(std::move(*r));
    }
    return out;
  };
  return view;
}

metrics::MetricsState metrics_state_from(const serve::RequestSignals& signals) {
  metrics::MetricsState m;
  m.serving_model = signals.model;
  m.serving_pipeline_id = signals.pipeline;
  if (signals.endpoint) {
    for (const std::string_view e :
         {std::string_view("local"), std::string_view("peer"), std::string_view("cloud")}) {
      if (*signals.endpoint == e) m.serving_endpoint = e;
    }
  }
  m.tokens_per_second = signals.tokens_per_second;
  m.tokens_per_second_at = signals.tokens_per_second_at;
  if (signals.time_to_first_token_ms) m.ttft_ms = static_cast<double>(*signals.time_to_first_token_ms);
  m.ttft_at = signals.time_to_first_token_at;
  m.last_request_at = signals.finished_at;
  return m;
}

}  // namespace vurn_core::daemon
