#pragma once

// The language-model engine's ports: the model-swapping proxy's port (the backend port) and one
// port per served model, all on 127.0.0.1; and two process-wide values other parts read: the
// backend port in use, and a note saying why the local engine cannot run when another program
// holds its port.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::engines::llm::backend {

using ModelPorts = std::map<std::string, std::uint16_t>;

// The backend port chosen last; TESSARYN_LLM_BACKEND_PORT (default 8150) before any choice.
std::uint16_t current_backend_port();

// Replaces the note (none clears it).
void set_backend_port_note(std::optional<std::string> note);
std::optional<std::string> read_backend_port_note();

// Whether a listener can be bound on 127.0.0.1 at `port` (closed again at once).
bool port_free(std::uint16_t port);

// The configured backend port when it is free. Taken and pinned by TESSARYN_LLM_BACKEND_PORT: an
// error, which also becomes the note. Taken and not pinned: a port the system picks, with a
// warning. Success sets current_backend_port and clears the note.
Result<std::uint16_t, CoreError> choose_backend_port();

// Ports for `aliases` (in order): aliases still in `previous` keep theirs, new ones take the lowest
// free ports counting up from `base_port`, skipping ports in use by the map and `avoid`.
Result<ModelPorts, CoreError> assign_model_ports(const std::vector<std::string>& aliases, ModelPorts previous,
                                                 std::uint16_t base_port, std::vector<std::uint16_t> avoid);

// The same with the base port of TESSARYN_LLAMA_SERVER_BASE_PORT (default 8200), avoiding the
// configured and the current backend port.
Result<ModelPorts, CoreError> assign_model_ports(const std::vector<std::string>& aliases, ModelPorts previous);

// Forgets the chosen port and the note (tests).
void reset_backend_ports();

}  // namespace vurn_core::engines::llm::backend
