#pragma once

// The serving proxy's request context, in the parts its steps read: admission, the listener,
// placement, the forwarding clients, the engines' facts, metering and dialects. Each handle is
// behind its own short lock or replaced whole. One per serving proxy, not per process; every
// connection works on the same one. Start-up builds it and wires each part once.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/credential/verify.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/facts/settings.hpp"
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
#include "core/serve/meter.hpp"
#include "core/serve/models.hpp"
#include "core/serve/peers.hpp"
#include "core/serve/refusals.hpp"
#include "core/serve/route_headers.hpp"
#include "core/serve/speech.hpp"
#include "core/serve/stall.hpp"
#include "core/serve/translators.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace vurn_core::serve {

class CircuitBreaker;

// A name a deploy took off serving to replace its model with a new file.
struct ReplacedModel {
  std::string alias;
  bool download_failed = false;  // the new file's download failed: it is deployed again to serve
  bool operator==(const ReplacedModel&) const = default;
};

// What the agent publishes for the serving proxy, replaced whole.
struct ServingState {
  std::vector<ServedModel> models;                  // served on this computer, in order
  std::set<std::string, std::less<>> offered;       // names offered to other devices
  ModelNames model_names;                           // served name -> its model's name
  std::optional<RouteTaken> in_use;                 // the route that would serve now
  std::optional<speech::SpeechServing> speech;      // the speech-to-text model serving now
  std::optional<std::string> device_id;
  std::vector<ReplacedModel> replacing;  // not served until their new files are in
};

// The settings the serving proxy takes from the program's start, fixed for its run.
struct ServeSettings {
  // The largest request body taken (TESSARYN_MAX_REQUEST_MIB).
  std::uint64_t max_request_bytes = facts::kDefaultMaxRequestMib << 20;
  // Long tool outputs in requests are shortened before they are forwarded.
  bool compact_tool_output = false;
};

// The serving proxy's part of the program's settings.
ServeSettings serve_settings(const facts::Settings& settings);

// Who may ask and what this computer answers with: read on each request before it is placed.
struct Admission {
  Published<ServingState> serving_state;
  Published<OriginSet> allowed_origins;
  // The verification keys for other devices' credentials and this device's own credential.
  Published<control::credential::PeerCredentials> credentials;
  // True while a model serves on this computer; true while peer serving is on.
  std::atomic<bool> serving{false};
  std::atomic<bool> peer_serving{false};
  // Whether a connection comes from this computer; a loopback peer address unless set (tests
  // stand in for another device on the loopback interface).
  std::function<bool(const boost::asio::ip::address&)> from_this_computer;
  // The calling app of a request from this computer (its User-Agent), recorded as used.
  std::function<void(std::optional<std::string_view> user_agent)> note_app_request;
  // The memory request bodies may hold, shared with the Claude gateway.
  std::shared_ptr<runtime::Semaphore> request_body_budget;
};

// The listening socket's state, and the agent's end.
struct Listener {
  // The address bound while peer serving is on (tests use a second loopback address).
  std::string lan_host = "0.0.0.0";
  // The address of the second listener below (tests name one that can't be bound).
  std::string own_host = "127.0.0.1";
  // Why the local API does not listen ("starting", "port 8100 is in use; trying again", "port 8100
  // was held by another program when Tessaryn Vurn started; …"): none while the serving
  // proxy holds its port (or never runs). The proxy calls `changed` after each change, so that the
  // status never names an address nobody of ours answers on.
  Published<std::optional<std::string>> problem;
  std::function<void()> changed;
  // The port of the serving proxy's second listener on 127.0.0.1, of the system's choosing and
  // held while the proxy runs: the Claude gateway reaches the proxy there, never through the
  // serving port, which another program may hold. 0 while there is none.
  std::atomic<std::uint16_t> own_port{0};
  // The port the serving proxy's listener holds: the one it was given, or the system's pick when
  // it was given 0 (kept through every bind again). 0 while it holds none.
  std::atomic<std::uint16_t> port{0};
  // True while the serving proxy runs without that second listener: the Claude gateway can't
  // reach it, so no Claude app is served. The proxy calls `changed` after each change.
  std::atomic<bool> own_missing{false};
  // True while the proxy holds 127.0.0.1 at its port but can't hold [::1] beside it (this
  // computer has no IPv6 loopback): `localhost`, which a client may take to either, is then not
  // the agent's alone, and a person is given 127.0.0.1 instead.
  std::atomic<bool> ipv4_only{false};
  // Set once the agent shuts down: replies cut short from then on were ended by the agent.
  std::atomic<bool> stopping{false};
  // Where the serving port's listeners come from when the program's last copy handed them over,
  // and where they are listed for the next copy (set before the proxy starts); none: every
  // listener is bound.
  std::shared_ptr<http::ListenerHandOver> hand_over;
};

// Where requests go: the routing state and keys, the signals, and what the past requests taught
// (the breaker, each peer's trouble, each model's stalls).
struct Placement {
  // Routing state with no policy, no keys and no signals yet, and a new breaker on `clock`.
  explicit Placement(runtime::Clock& clock);

  // Each made with the context and never replaced: every request reads them, none checks that
  // they are there. Start-up installs the stored policy in the routing state, the cloud keys
  // refresher publishes the keys and the telemetry round the signals.
  const std::shared_ptr<routing::SharedRoutingState> routing;
  const std::shared_ptr<policy::PublishedRouteKeys> route_keys;
  const std::shared_ptr<routing::PublishedSignals> signals;
  const std::shared_ptr<CircuitBreaker> breaker;
  // Why each peer did not answer, and each model's recent stalls.
  PeerTroubleTable peer_troubles;
  StallHistory stalls;
};

// Forwarding's clients: peers and cloud providers, and this computer's engine. One client of each
// per worker of the runtime (a client drives its transfers on one strand), the first of each also
// below for callers that have no worker of their own.
struct ForwardingClients {
  std::shared_ptr<http::Client> forward;
  std::shared_ptr<http::Client> loopback;
  struct Worker {
    boost::asio::any_io_executor executor;
    std::shared_ptr<http::Client> forward;
    std::shared_ptr<http::Client> loopback;
  };
  std::vector<Worker> workers;
  // The clients of the worker that runs `executor` (the first worker's when none matches).
  const Worker* for_executor(const boost::asio::any_io_executor& executor) const;
  // A cloud provider's base address; the provider table's own unless set (tests point it at a
  // stand-in on this computer).
  std::function<std::string(const policy::CloudProvider&)> cloud_base_url;
};

// What the engines publish: the local engine's endpoint (the port it runs on, and why it cannot
// run; neither until the agent connects the engines), the engine key for its requests and the
// context size of a served model.
struct EngineFacts {
  runtime::WatchReceiver<engines::llm::backend::Endpoint> endpoint =
      runtime::watch(engines::llm::backend::Endpoint{}).second;
  std::function<std::optional<std::string>()> key;
  // Counts the engine key's renewals (none: it never changes); lives as long as `key`'s source.
  const std::atomic<std::uint64_t>* key_generation = nullptr;
  // The engine key's Authorization value ("Bearer " and the key), made by the first request that
  // finds a key and kept until the key is renewed: every request to the engine carries it.
  class KeyHeader {
   public:
    // None while `key` gives no key. The value stays readable for the agent's run.
    const std::string* value(const std::function<std::optional<std::string>()>& key,
                             const std::atomic<std::uint64_t>* generation = nullptr);

   private:
    struct Known {
      std::uint64_t generation = 0;
      std::string value;
    };
    std::mutex mu_;
    std::deque<Known> made_;                    // guarded by mu_; one per renewal, never moved
    std::atomic<const Known*> known_{nullptr};  // the newest of made_
  };
  std::shared_ptr<KeyHeader> key_header = std::make_shared<KeyHeader>();
  std::function<std::optional<std::uint32_t>(std::string_view model)> served_model_context;
  // Why a request for the model must not go to the engine now (another account listens on the
  // port of the model's server); none when it may.
  std::function<std::optional<std::string>(std::string_view model)> foreign_model_port;
  // Whether a request for the model waits for its server's start first: no look has found the
  // model's own server on its port (none: requests never wait).
  std::function<bool(std::string_view model)> model_start_needed;
  // Starts the model's server with a request that carries no body and not the engine key, through
  // `client`, and says why no request for the model may go to the engine now: none once its own
  // server is seen on its port.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string model, http::Client& client)>
      start_model;
  // The local engine's configured port (TESSARYN_LLM_BACKEND_PORT): a local placement on it goes
  // to the port the engine really runs on.
  std::uint16_t configured_port = facts::kDefaultLlmBackendPort;
};

// Where finished requests are told.
struct Metering {
  // Request analytics; a tracker is made only while the buffer is on.
  std::shared_ptr<telemetry::analytics::AnalyticsBuffer> analytics;
  // The finished-request statistics channel is present (its requests are logged as they end).
  bool stats = false;
  // Where finished requests are reported (never waits); none: replies are not metered.
  FinishedRequestSink finished_requests;
  // Where finished transcriptions are reported (never waits); none: they are not reported.
  std::function<void(speech::FinishedTranscription)> finished_transcriptions;
};

// Speaking each destination's dialect.
struct Dialects {
  // The translators on `clock`, over this record's tool-call extras.
  explicit Dialects(runtime::Clock& clock);
  Dialects(const Dialects&) = delete;
  Dialects& operator=(const Dialects&) = delete;

  // The tool calls' extra content that cloud replies carried, put back on later requests; the
  // translators below keep a reference to it.
  translate::openai_chat::ToolCallExtras tool_call_extras;
  // A translator for each translation, for cloud providers that speak only chat completions.
  DialectTranslators translators;
  // The sampling settings each cloud model refused.
  RefusedSettings refused;
};

struct ServeContext {
  // Empty placement with a new breaker and the dialect translators on `clock`, and a body budget
  // for `settings`' request limit.
  ServeContext(runtime::Clock& clock, const ServeSettings& settings);

  runtime::Clock* clock;
  ServeSettings settings;
  Admission admission;
  Listener listener;
  Placement placement;
  ForwardingClients clients;
  EngineFacts engine;
  Metering metering;
  Dialects dialects;
};

std::string cloud_base_url(const ForwardingClients& clients, const policy::CloudProvider& provider);

// The context with a loopback client and a forwarding client for each worker of `executor`'s
// runtime.
std::shared_ptr<ServeContext> new_serve_context(boost::asio::any_io_executor executor, runtime::Clock& clock,
                                                const ServeSettings& settings);

}  // namespace vurn_core::serve
