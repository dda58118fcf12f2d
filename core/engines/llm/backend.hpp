#pragma once

// The language-model engine's ports: the model-swapping proxy's port (the backend port) and one
// port per served model, all on 127.0.0.1; and the engine's endpoint that other parts read: the
// backend port in use, and a note saying why the local engine cannot run when another program
// holds its port. The agent keeps one endpoint on a watch that the serving proxy reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The backend port chosen last; TESSARYN_LLM_BACKEND_PORT (default 8150) before any choice.
std::uint16_t current_backend_port(const Endpoint& endpoint);

// The endpoint's one writer: the language-model engine.
class BackendPort {
 public:
  BackendPort() : tx_(runtime::watch(Endpoint{}).first) {}

  Endpoint endpoint() const { return tx_.borrow(); }
  std::uint16_t current_backend_port() const { return backend::current_backend_port(endpoint()); }
  // Replaces the note (none clears it).
  void set_backend_port_note(std::optional<std::string> note);
  std::optional<std::string> read_backend_port_note() const { return endpoint().note; }
  // Sets the port chosen and clears the note.
  void set_chosen_port(std::uint16_t port);
  // A receiver of the endpoint as it changes.
  runtime::WatchReceiver<Endpoint> subscribe() const { return tx_.subscribe(); }

 private:
  runtime::WatchSender<Endpoint> tx_;
};

// Whether a listener can be bound on 127.0.0.1 at `port` (closed again at once).
bool port_free(std::uint16_t port);

// The configured backend port when it is free. Taken and pinned by TESSARYN_LLM_BACKEND_PORT: an
// error, which also becomes the note. Taken and not pinned: a port the system picks, with a
// warning. Success sets the port chosen and clears the note.
Result<std::uint16_t, CoreError> choose_backend_port(BackendPort& backend);

// Ports for `aliases` (in order): aliases still in `previous` keep theirs, new ones take the lowest
// free ports counting up from `base_port`, skipping ports in use by the map and `avoid`.
Result<ModelPorts, CoreError> assign_model_ports(const std::vector<std::string>& aliases, ModelPorts previous,
                                                 std::uint16_t base_port, std::vector<std::uint16_t> avoid);

// The same with the base port of TESSARYN_LLAMA_SERVER_BASE_PORT (default 8200), avoiding the
// configured and the current backend port.
Result<ModelPorts, CoreError> assign_model_ports(const BackendPort& backend, const std::vector<std::string>& aliases,
                                                 ModelPorts previous);

}  // namespace vurn_core::engines::llm::backend
