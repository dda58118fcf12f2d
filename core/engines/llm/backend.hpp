#pragma once

// The language-model engine's ports: the model-swapping proxy's port (the backend port) and one
// port per served model, all on 127.0.0.1; and the engine's endpoint that other parts read: the
// backend port in use, and a note saying why the local engine cannot run when another program
// holds its port. The agent keeps one endpoint on a watch that the serving proxy reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/facts/facts.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/watch.hpp"

namespace vurn_core::engines::llm::backend {

using ModelPorts = std::map<std::string, std::uint16_t>;

struct Endpoint {
  std::uint16_t port = 0;            // the backend port chosen last; 0 before any choice
  std::optional<std::string> note;   // why the engine cannot run
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The ports the engine is configured with, as the program's start read them.
struct PortSettings {
  // TESSARYN_LLM_BACKEND_PORT, 8150 when unset or not a port.
  std::uint16_t backend_port = facts::kDefaultLlmBackendPort;
  // The variable names the port: when it is taken the engine doesn't move to another.
  bool backend_port_fixed = false;
  // TESSARYN_LLAMA_SERVER_BASE_PORT, where the model servers' ports start (8200 by default).
  std::uint16_t model_base_port = facts::kDefaultLlamaServerBasePort;
  // TESSARYN_LLAMA_SERVER_MAX_PORT, the highest of their ports, when set (at or above the base).
  std::optional<std::uint16_t> model_max_port;
};

// The backend port chosen last; `configured` before any choice.
std::uint16_t current_backend_port(const Endpoint& endpoint, std::uint16_t configured);

// The endpoint's one writer: the language-model engine.
class BackendPort {
 public:
  explicit BackendPort(PortSettings settings = {}) : settings_(settings), tx_(runtime::watch(Endpoint{}).first) {}

  const PortSettings& settings() const noexcept { return settings_; }
  Endpoint endpoint() const { return tx_.borrow(); }
  std::uint16_t current_backend_port() const {
    return backend::current_backend_port(endpoint(), settings_.backend_port);
  }
  // Replaces the note (none clears it).
  void set_backend_port_note(std::optional<std::string> note);
  std::optional<std::string> read_backend_port_note() const { return endpoint().note; }
  // Sets the port chosen and clears the note.
  void set_chosen_port(std::uint16_t port);
  // A receiver of the endpoint as it changes.
  runtime::WatchReceiver<Endpoint> subscribe() const { return tx_.subscribe(); }

 private:
  PortSettings settings_;
  runtime::WatchSender<Endpoint> tx_;
};

// Whether a listener can be bound on 127.0.0.1 at `port` (closed again at once) and nothing listens
// there on another loopback address either.
bool port_free(std::uint16_t port);

// The configured backend port when it is free. Taken and fixed by TESSARYN_LLM_BACKEND_PORT: an
// error, which also becomes the note. Taken and not fixed: a port the system picks, with a
// warning. Success sets the port chosen and clears the note.
Result<std::uint16_t, CoreError> choose_backend_port(BackendPort& backend);

// The ports a model's server may be given: from the base port up to `max_port` when one is set (at
// or above the base); else at most kModelPortSpan of them, ending before the system's range of
// ports for outgoing connections when the base lies below it (its ports come and go with every
// connection) and at 65535 at the latest.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};
inline constexpr std::uint32_t kModelPortSpan = 16384;
PortRange model_port_range(std::uint16_t base_port, std::optional<std::uint16_t> max_port = std::nullopt);

// Why a model got no port: every port of `range` is held, by another account's programs when the
// socket table shows each one that the agent doesn't use itself held by another account.
std::string no_free_model_port(std::string_view alias, PortRange range, bool by_another_account);

// Ports for `aliases` (in order): aliases still in `previous` keep theirs; each new one takes a
// free port picked at random within `range` (found by a walk from a random place in it when the
// picks find none), skipping ports in use by the map and `avoid`. At random, so that no other
// account can tell a model's port before its server listens there.
Result<ModelPorts, CoreError> assign_model_ports(const std::vector<std::string>& aliases, ModelPorts previous,
                                                 PortRange range, std::vector<std::uint16_t> avoid);

// The same from the endpoint's model base port, avoiding the configured and the current backend
// port.
Result<ModelPorts, CoreError> assign_model_ports(const BackendPort& backend, const std::vector<std::string>& aliases,
                                                 ModelPorts previous);

}  // namespace vurn_core::engines::llm::backend
