#include "core/daemon/channels.hpp"
#include "core/facts/settings.hpp"

#include "core/daemon/status/initial.hpp"

namespace vurn_core::daemon {

DaemonChannels new_daemon_channels(std::filesystem::path root, bool headless, UserDirs user_dirs,
                                   std::optional<facts::Settings> settings) {
  facts::Settings taken = settings ? std::move(*settings) : facts::read_settings();
  auto [status_tx, status_rx] = runtime::watch(status::initial_status_snapshot(taken.serve_port));
  auto [request_tx, request_rx] = runtime::channel<AgentRequest>(kRequestQueueCapacity);
  auto [show_tx, show_rx] = runtime::watch<std::uint64_t>(0);
  RequestSender ui_tx = request_tx;
  DaemonChannels ch{
      DaemonContext{std::move(root), std::move(status_tx), std::move(request_tx), std::move(request_rx),
                    std::move(show_tx), headless, std::move(user_dirs), nullptr, std::move(taken), nullptr},
      std::move(status_rx), std::move(ui_tx), std::move(show_rx)};
  return ch;
}

state::desired::ServingPorts serving_ports(const facts::Settings& settings) {
  return state::desired::ServingPorts{settings.serve_port, settings.stt_backend_port};
}

}  // namespace vurn_core::daemon
