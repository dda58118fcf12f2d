#include "core/daemon/other_agents.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/facts/port_holder.hpp"
#include "core/foundation/root.hpp"
#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "core/platform/service.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_core::daemon {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Whether a Tessaryn Vurn of this account answers at `url`: its health reply on loopback says "ok"
// with its version and device.
asio::awaitable<bool> ask_for_an_agent(std::string url, runtime::Clock& clock) {
  http::ClientOptions o;
  o.proxies_from_env = false;
  o.connect_timeout = std::chrono::seconds(2);
  o.total_timeout = std::chrono::seconds(2);
  o.accept_connection = facts::far_end_of_own_account;
  http::Client client(co_await asio::this_coro::executor, clock, o);
  http::ClientRequest request;
  request.url = std::move(url);
  auto reply = co_await client.send(std::move(request));
  if (!reply || reply->status() != 200) co_return false;
  auto body = co_await reply->read_all(64 * 1024);
  if (!body) co_return false;
  auto doc = json::parse(*body);
  if (!doc || !doc->is_object()) co_return false;
  const json::Value* status = doc->find("status");
  const json::Value* version = doc->find("version");
  co_return status && status->is_string() && status->as_string() == "ok" && version && version->is_string() &&
      doc->find("device_id") != nullptr;
}

// At an app's entry ("http://127.0.0.1:8100/v1"), on its own runtime: the caller is no coroutine.
bool an_agent_answers_at(const std::string& address, runtime::Clock& clock) {
  std::string_view origin = address;
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  origin = origin.substr(0, origin.find('/', scheme + 3));
  runtime::Runtime own{runtime::RuntimeOptions{1, 0}};
  return runtime::block_on(own, ask_for_an_agent(std::string(origin) + "/healthz", clock));
}

}  // namespace

connect::OtherAgents other_agents_here(const UserDirs& dirs, runtime::Clock& clock) {
  std::vector<fs::path> roots;
  if (dirs.xdg_data_home && dirs.xdg_data_home->is_absolute()) {
    roots.push_back(*dirs.xdg_data_home / kProgramName);
  } else if (dirs.home) {
    roots.push_back(*dirs.home / ".local" / "share" / kProgramName);
  }
  if (auto service = platform::service::installed_service_root(dirs)) roots.push_back(*service);
  return connect::OtherAgents{[&clock](const std::string& address) { return an_agent_answers_at(address, clock); },
                              std::move(roots)};
}

}  // namespace vurn_core::daemon
