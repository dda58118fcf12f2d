#include "core/daemon/status/catalogue_names.hpp"

#include "core/state/damaged.hpp"
#include "core/control/messages.hpp"
#include "core/foundation/host.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_core::daemon::status {

namespace {

using json::Value;

constexpr const char* kTarget = "vurn_core::daemon::status";

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}


}  // namespace



bool merge_catalogue_names(ModelNames& names, ModelNames received) {
  bool changed = false;
  for (auto& [id, display] : received) {
    std::string trimmed = trim_unicode_space(display);
    if (trimmed.empty()) continue;
    auto it = names.find(id);
    if (it != names.end() && it->second == trimmed) continue;
    names.insert_or_assign(id, std::move(trimmed));
    changed = true;
  }
  return changed;
}

std::filesystem::path model_names_path(const std::filesystem::path& root) {
  return state_dir(root) / "model-names.json";
}

ModelNames load_model_names(const std::filesystem::path& root) {
  auto text = read_file(model_names_path(root));
  if (!text) return {};
  auto damaged = [&root](std::string_view why) {
    state::files::set_aside_damaged(model_names_path(root), why, kTarget);
    return ModelNames{};
  };
  auto parsed = json::parse(*text);
  if (!parsed) return damaged(parsed.error().text());
  if (!parsed->is_object()) return damaged("not an object of model names");
  ModelNames out;
  for (const auto& m : parsed->members()) {
    if (!m.value.is_string()) return damaged("a model name that isn't text");
    out.insert_or_assign(std::string(m.key()), std::string(m.value.as_string()));
  }
  return out;
}

void save_model_names(const std::filesystem::path& root, const ModelNames& names) {
  std::string text;
  json::Writer(text, json::Style::Pretty).value(names);
  auto r = write_file_atomic(model_names_path(root), text, false);
  if (!r) LOG_DEBUG(kTarget, "model names not saved", {"error", r.error()});
}

bool start_catalogue_names_fetch(Catalogue& st, const Device& device, const state::desired::DesiredState& desired,
                                 const std::shared_ptr<control::ControlApi>& client,
                                 const RequestSender& request_tx, bool connected,
                                 const boost::asio::any_io_executor& executor, runtime::Clock& clock) {
  if (!connected) {
    st.connected = false;
    return false;
  }
  if (!st.connected) st.asked.clear();
  st.connected = true;
  if (!device.session || device.unknown || !client) return false;
  const runtime::Instant now = clock.now();
  std::vector<std::string> picked;
  for (const auto& e : desired.pipelines) {
    const std::string& id = e.pipeline_id();
    if (st.names.contains(id)) continue;
    auto asked = st.asked.find(id);
    if (asked == st.asked.end() || now - asked->second >= kNamesRetry) picked.push_back(id);
  }
  if (picked.empty()) return false;
  for (auto& id : picked) st.asked.insert_or_assign(std::move(id), now);
  runtime::spawn_detached(executor, fetch_catalogue_names(client, request_tx));
  return true;
}

boost::asio::awaitable<void> fetch_catalogue_names(std::shared_ptr<control::ControlApi> client,
                                                   RequestSender request_tx) {
  auto listing = co_await client->available_models();
  if (!listing) {
    LOG_DEBUG(kTarget, "catalogue names not fetched", {"error", listing.error()});
    co_return;
  }
  ModelNames names;
  for (auto& m : listing->models) names.insert_or_assign(std::move(m.model_id), std::move(m.display_name));
  bool queued = co_await request_tx.send(AgentRequest{AgentRequest::CatalogueNames{std::move(names)}});
  if (!queued) LOG_DEBUG(kTarget, "catalogue names dropped: the loop has stopped");
}

}  // namespace vurn_core::daemon::status
