#pragma once

// The model-swapping proxy's watcher: one long-lived task that follows the proxy's event stream
// (GET /api/events, server-sent "modelStatus" events), reads the model logs on the state changes
// that matter, and reports model states, tool support, load failures, layer splits, GPU build
// failures and the loss of the stream as engine events. A GPU build found unusable is recorded so
// that the restarted engine chooses the next build.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engines/context.hpp"
#include "core/engines/engine_event.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::engines::llm::watch {

using engines::EngineModelState;
using Batch = std::vector<std::pair<std::string, EngineModelState>>;

inline constexpr std::size_t kTailBytes = 262144;

struct WatcherOptions {
  // The engine's port, key and GPU probe; one of the watcher's own on the watcher's clock when null.
  std::shared_ptr<EngineContext> engines;
};

// Splits a stream into lines: chunks are decoded as UTF-8 (invalid bytes become U+FFFD) and each
// completed line comes out without its line feed; a last line without one never does.
class LineBuffer {
 public:
  std::vector<std::string> push(std::string_view chunk);

 private:
  std::string pending_;
};

// The batch of one "data:" line of a "modelStatus" event; entries with states the agent does not
// know are left out. None for any other line.
std::optional<Batch> parse_event_line(std::string_view line);

// (alias, tool support) for the entries of a model list reply whose id is in `ready` and which
// carry capabilities.function_calling or context_length. None when the reply does not parse.
std::optional<std::vector<std::pair<std::string, bool>>> parse_model_tools(std::string_view body,
                                                                          const std::vector<std::string>& ready);

// At most the last 256 KiB of the file from `offset` on (UTF-8 with replacement); empty when it
// cannot be read.
std::string read_tail(const std::filesystem::path& path, std::uint64_t offset);

// The waits after failed connections: 100 ms doubled, never above 5 s.
runtime::Duration next_back_off(runtime::Duration current);

// The task; ends when the engine-event channel closes. Its client and back-off read `clock`.
boost::asio::awaitable<void> start_llama_swap_watcher(std::filesystem::path root,
                                                      runtime::Sender<engines::EngineEvent> events,
                                                      runtime::Clock& clock, WatcherOptions options = {});

}  // namespace vurn_core::engines::llm::watch
