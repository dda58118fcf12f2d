/*
 * Turns finished proxy requests and classifier detections into a results key with a record and
 * hands both to the outbox. The two builders have no side effects on their inputs and return none
 * whenever the session, the pipeline or the key is lacking; the handlers then send nothing. For a
 * request, the metrics state is updated before the connection is checked, so local figures stay
 * current while nothing can be sent. A separate lookup explains why a listed model cannot serve.
 */
#include "core/reporting/telemetry_publish.hpp"

#include "core/foundation/log.hpp"
#include "core/json/write.hpp"
#include "core/transport/publish.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::reporting::telemetry_publish {

using metrics::FinishedRequestStats;

// The key and the record name different things: the key is built from a pipeline id or the words
// "peer" or "cloud", while the record's `model_id` is the model name from the request.
std::optional<std::pair<std::string, transport::messages::ModelResult>> build_model_result(
    const state::desired::DesiredState& desired, const std::optional<state::session::Session>& session,
    const FinishedRequestStats& stats) {
  if (!session) return std::nullopt;
  const bool audio = stats.kind == FinishedRequestStats::Kind::AudioTranscription;
  // Where it was served: "local", "peer", and "cloud" for every provider.
  const std::string_view location = stats.destination == "local" || stats.destination == "peer"
                                        ? std::string_view(stats.destination)
                                        : std::string_view("cloud");
  std::string model_id;
  // Work done elsewhere has no pipeline on this device, so the location word takes the id's place
  // in the key. All cloud providers therefore share the id "cloud".
  if (location != "local") {
    model_id = std::string(location);
  } else if (audio) {
    const auto* t = state::desired::served_transcriber(desired.pipelines);
    // The served transcriber must still carry the name the request used; if the desired state
    // changed in between, the result is dropped rather than credited to another pipeline.
    if (!t || state::desired::serving_alias(t->pipeline) != stats.model) return std::nullopt;
    model_id = t->pipeline_id();
  } else {
    auto id = metrics::pipeline_id_for_alias(desired, stats.model);
    // None also when several serving pipelines share the alias, so an ambiguous request is not
    // reported under a guessed id.
    if (!id) return std::nullopt;
    model_id = std::move(*id);
  }
  auto key = transport::zenoh::model_results_key(session->identity.device_id, session->routes, model_id);
  if (!key) return std::nullopt;

  transport::messages::ModelResult r;
  r.model_id = stats.model;
  r.model_type = audio ? "audio_transcription" : "generation";
  r.sub_model_type = audio ? "speech_to_text" : "text_generation";
  r.start = stats.started;
  r.duration_seconds = stats.duration_secs;
  // The writer works on the record's own metadata field, so the object has to be closed before the
  // record is moved into the returned pair.
  json::Writer meta(r.model_output_metadata);
  meta.begin_object();
  if (audio) {
    meta.member("audio_bytes", stats.audio_bytes).member("location", location);
  } else {
    meta.member("tokens_generated", stats.generated_tokens).member("tokens_prompt", stats.prompt_tokens);
    meta.member("prompt_length", stats.prompt_length).member("location", location);
    meta.member("stream", stats.stream).member("token_source", stats.token_source);
  }
  meta.member("source", "serving_proxy").end_object();
  return std::pair{std::move(*key), std::move(r)};
}

// Here the pipeline id serves both in the key and as the record's `model_id`, unlike for requests.
std::optional<std::pair<std::string, transport::messages::ModelResult>> build_detection_result(
    const state::desired::DesiredState& desired, const std::optional<state::session::Session>& session,
    const lifecycle::ClassifierDetection& detection, std::chrono::system_clock::time_point at) {
  if (!session) return std::nullopt;
  const auto* entry = state::desired::desired_pipeline_by_id(desired, detection.pipeline_id);
  if (!entry) return std::nullopt;
  const auto kind = entry->pipeline.kind();
  // The pipeline is looked up in the current desired state, so a detection that arrives after its
  // pipeline was removed or became another kind yields none.
  if (kind != state::desired::PipelineKind::ImageClassifier && kind != state::desired::PipelineKind::AudioClassifier) {
    return std::nullopt;
  }
  auto key = transport::zenoh::model_results_key(session->identity.device_id, session->routes, detection.pipeline_id);
  if (!key) return std::nullopt;
  const bool image = kind == state::desired::PipelineKind::ImageClassifier;
  transport::messages::ModelResult r;
  r.model_id = detection.pipeline_id;
  r.model_type = image ? "image_classification" : "audio_classification";
  r.sub_model_type = image ? "image_classifier" : "audio_classifier";
  r.model_output_type = "label";
  r.model_output = detection.label;
  r.model_output_confidence = static_cast<float>(detection.confidence);
  r.start = at;
  // A detection is reported as a moment, with `start` as its time and no length.
  r.duration_seconds = 0;
  json::Writer(r.model_output_metadata).begin_object().member("source", "classifier").end_object();
  return std::pair{std::move(*key), std::move(r)};
}

// The first entry with the id decides. The returned views point at string literals, so they stay
// valid after the call.
std::optional<std::string_view> model_not_servable_reason(const std::vector<status::ModelView>& models,
                                                          std::string_view pipeline_id) {
  for (const auto& m : models) {
    if (m.pipeline_id != pipeline_id) continue;
    if (!m.installed) return "the model isn't downloaded yet, so it can't serve";
    // Reached only for a model marked installed: a missing size then means its file is gone, which
    // calls for different advice than a model not yet downloaded.
    if (!m.size_bytes) {
      return "the model's file is missing from this computer, so it can't serve; remove it and download it again";
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void handle_request_stats(metrics::MetricsState& metrics, const state::desired::DesiredState& desired,
                          const std::optional<state::session::Session>& session, bool connected, runtime::Instant now,
                          lifecycle::Outbox& out, metrics::FinishedRequestStats stats) {
  // Must come before the connection check, or requests served while disconnected would be missing
  // from later readings.
  metrics::record_request_metrics(metrics, stats, desired, now);
  if (!connected) return;
  auto result = build_model_result(desired, session, stats);
  if (result) out.model_result(std::move(result->first), std::move(result->second));
}

void handle_classifier_detection(const state::desired::DesiredState& desired,
                                 const std::optional<state::session::Session>& session, bool connected,
                                 std::chrono::system_clock::time_point now, lifecycle::Outbox& out,
                                 const lifecycle::ClassifierDetection& detection) {
  if (!connected || !session) return;
  auto result = build_detection_result(desired, session, detection, now);
  if (!result) return;
  // The info line names only the pipeline; the label and confidence are logged at debug level
  // alone.
  LOG_INFO("vurn_core::daemon", "classifier detection published", {"pipeline_id", detection.pipeline_id});
  LOG_DEBUG("vurn_core::daemon", "classifier detection", {"label", detection.label},
            {"confidence", detection.confidence});
  out.model_result(std::move(result->first), std::move(result->second));
}

}  // namespace vurn_core::reporting::telemetry_publish
