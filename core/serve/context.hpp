#pragma once

// The serving proxy's request context: the shared handles every request reads, each behind its
// own short lock or replaced whole, and what forwarding shares across requests (the clients, the
// circuit breaker). One per serving proxy, not per process; every connection works on the same one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/credential/verify.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/foundation/guarded.hpp"
#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/policy/keys.hpp"
#include "core/policy/providers.hpp"
#include "core/routing/signals.hpp"
#include "core/routing/state.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/watch.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/route_headers.hpp"
#include "core/serve/meter.hpp"
#include "core/serve/models.hpp"
#include "core/serve/peers.hpp"
#include "core/serve/stall.hpp"
#include "core/serve/speech.hpp"
#include "core/serve/translators.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace vurn_core::serve {

class CircuitBreaker;

// What the agent publishes for the serving proxy, replaced whole.
struct ServingState {
  std::vector<ServedModel> models;                  // served on this computer, in order
  std::set<std::string, std::less<>> offered;       // names offered to other devices
  ModelNames model_names;                           // served name -> its model's name
  std::optional<RouteTaken> in_use;                 // the route that would serve now
  std::optional<speech::SpeechServing> speech;      // the speech-to-text model serving now
  std::optional<std::string> device_id;
};

struct ServeContext {
  explicit ServeContext(runtime::Clock& clock) : clock(&clock) {}

  runtime::Clock* clock;
  // The address bound while peer serving is on (tests use a second loopback address).
  std::string lan_host = "0.0.0.0";
  // Whether a connection comes from this computer; a loopback peer address unless set (tests
  // stand in for another device on the loopback interface).
  std::function<bool(const boost::asio::ip::address&)> from_this_computer;

  Snapshot<ServingState> serving_state;
  Snapshot<OriginSet> allowed_origins;
  // The verification keys for other devices' credentials and this device's own credential.
  Snapshot<control::credential::PeerCredentials> credentials;
  // True while a model serves on this computer; true while peer serving is on.
  std::atomic<bool> serving{false};
  std::atomic<bool> peer_serving{false};
  // Set once the agent shuts down: replies cut short from then on were ended by the agent.
  std::atomic<bool> stopping{false};
  // Why the local API does not listen ("starting", "port 8100 is in use"): none while the serving
  // proxy holds its port (or never runs). The proxy calls `listener_changed` after each change, so that
  // the status never names an address nobody of ours answers on.
  Snapshot<std::optional<std::string>> listener_problem;
  std::function<void()> listener_changed;

  // The memory request bodies may hold, shared with the Claude gateway.
  std::shared_ptr<runtime::Semaphore> request_body_budget = new_request_body_budget();
  // Why each peer did not answer, and each model's recent stalls.
  PeerTroubleTable peer_troubles;
  StallHistory stalls;

  // Request placement.
  std::shared_ptr<routing::SharedRoutingState> routing;
  std::shared_ptr<policy::RouteKeysSnapshot> route_keys;
  std::shared_ptr<routing::SignalsSnapshot> signals;
  // Request analytics; a tracker is made only while the buffer is on.
  std::shared_ptr<telemetry::analytics::AnalyticsBuffer> analytics;
  // The finished-request statistics channel is present (its requests are logged as they end).
  bool stats = false;
  // The local engine's configured port (TESSARYN_LLM_BACKEND_PORT, read once when the context is
  // made): a local placement on it goes to the port the engine really runs on.
  std::uint16_t llm_backend_port = 8150;

  // Forwarding: peers and cloud providers, and this computer's engine. One client of each per
  // worker of the runtime (a client drives its transfers on one strand), the first of each also
  // below for callers that have no worker of their own.
  std::shared_ptr<http::Client> forward_client;
  std::shared_ptr<http::Client> loopback_client;
  struct WorkerClients {
    boost::asio::any_io_executor executor;
    std::shared_ptr<http::Client> forward;
    std::shared_ptr<http::Client> loopback;
  };
  std::vector<WorkerClients> worker_clients;
  // The clients of the worker that runs `executor` (the first worker's when none matches).
  const WorkerClients* clients_for(const boost::asio::any_io_executor& executor) const;
  std::shared_ptr<CircuitBreaker> breaker;

  // What the engines publish: the local engine's endpoint (the port it runs on, and why it cannot
  // run; neither until the agent connects the engines), the engine key for its requests and the
  // context size of a served model.
  runtime::WatchReceiver<engines::llm::backend::Endpoint> engine_endpoint =
      runtime::watch(engines::llm::backend::Endpoint{}).second;
  std::function<std::optional<std::string>()> engine_key;
  std::function<std::optional<std::uint32_t>(std::string_view model)> served_model_context;
  // The calling app of a request from this computer (its User-Agent), recorded as used.
  std::function<void(std::optional<std::string_view> user_agent)> note_app_request;
  // A cloud provider's base address; the provider table's own unless set (tests point it at a
  // stand-in on this computer).
  std::function<std::string(const policy::CloudProvider&)> cloud_base_url;
  // The sampling settings a cloud provider's model refused before, and noting a new one.
  std::function<std::vector<std::string>(std::string_view provider, std::string_view model)> refused_settings;
  std::function<void(std::string_view provider, std::string_view model, std::string_view setting)>
      remember_refused_setting;
  // Where finished requests are reported (never waits); none: replies are not metered.
  FinishedRequestSink finished_requests;
  // Where finished transcriptions are reported (never waits); none: they are not reported.
  std::function<void(speech::FinishedTranscription)> finished_transcriptions;
  // The tool calls' extra content that cloud replies carried, put back on later requests; the
  // dialect translators below keep a reference to it.
  translate::openai_chat::ToolCallExtras tool_call_extras;
  // The dialect translators for cloud providers that speak only chat completions.
  DialectTranslators dialects;
};

std::string cloud_base_url(const ServeContext& ctx, const policy::CloudProvider& provider);

// The context with a loopback client and a forwarding client on `executor`, a new breaker, empty
// routing state and keys.
std::shared_ptr<ServeContext> new_serve_context(boost::asio::any_io_executor executor, runtime::Clock& clock);

}  // namespace vurn_core::serve
