/*
 * Finds display names for pipelines that have none by asking the control service for its model
 * listing. start_catalogue_names_fetch decides from the daemon's state whether a request is due
 * and notes when each pipeline was asked about. fetch_catalogue_names then runs detached, without
 * touching that state, and puts the parsed names on the request queue. merge_catalogue_names folds
 * received names into an existing map, while load_model_names and save_model_names carry the map
 * from one run to the next. Failures end in a debug line or an empty map.
 */
#include "vurn_core/daemon/status/catalogue_names.hpp"

#include "vurn_core/control/client.hpp"
#include "vurn_core/platform/mod.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include "vurn_core/json/parse.hpp"
#include "vurn_core/json/record.hpp"
#include "vurn_core/json/write.hpp"
#include "vurn_core/log.hpp"
#include "vurn_core/platform/atomic.hpp"
#include "vurn_core/root.hpp"
#include "vurn_core/runtime/runtime.hpp"

namespace vurn_core::daemon::status {

namespace {

using json::Value;
using Listed = std::pair<std::string, std::string>;  // model id, display name

constexpr const char* kTarget = "vurn_core::daemon::status";
// The bound is 16,777,216 bytes. It covers error bodies too, because the body is read before the
// status is looked at.
constexpr std::size_t kListingLimit = 16 * 1024 * 1024;

// An unopenable file gives nothing and an empty one an empty string; load_model_names ends with no
// names in both cases, as an empty text is not valid JSON.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}


// The type, size and file name are read and dropped, yet they stay required: an entry without one
// of them fails the record.
Result<Listed, json::Error> available_model(const Value& v) {
  json::RecordReader r(v, "struct AvailableModel");
  Listed m;
  m.first = r.required<std::string>("model_id");
  m.second = r.required<std::string>("display_name");
  (void)r.required<std::string>("model_type");
  (void)r.required<std::uint64_t>("size_bytes");
  (void)r.required<std::string>("filename_on_server");
  return r.result(std::move(m));
}

Result<ModelNames, json::Error> listing(const Value& v) {
  json::RecordReader r(v, "struct Listing");
  auto models = r.required("models", json::list_of(available_model));
  ModelNames out;
  // When an id is listed twice, the later entry's display name wins.
  for (auto& [id, display] : models) out.insert_or_assign(std::move(id), std::move(display));
  return r.result(std::move(out));
}

}  // namespace


std::string available_models_url(const CatalogueClient& client) {
  return client.api_base + "/agent/" + control::encode_path_segment(client.device_id) + "/available-models";
}

Result<ModelNames, json::Error> read_catalogue_listing(std::string_view body) {
  return json::read_document(body, listing);
}

// Returns true if at least one name was added or replaced, so a caller can tell whether the map
// differs from what was last saved. Names absent from `received` stay as they are.
bool merge_catalogue_names(ModelNames& names, ModelNames received) {
  bool changed = false;
  for (auto& [id, display] : received) {
    std::string trimmed = trim_unicode_space(display);
    // A blank name never replaces a known one. Trimming comes before the comparison, so " Foo "
    // against a stored "Foo" counts as no change.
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

// All or nothing: a single member that is not a string discards the whole file, and its names have
// to be fetched again.
ModelNames load_model_names(const std::filesystem::path& root) {
  auto text = read_file(model_names_path(root));
  if (!text) return {};
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  ModelNames out;
  for (const auto& m : parsed->members()) {
    if (!m.value.is_string()) return {};
    out.insert_or_assign(std::string(m.key()), std::string(m.value.as_string()));
  }
  return out;
}

void save_model_names(const std::filesystem::path& root, const ModelNames& names) {
  Value o = Value::object();
  for (const auto& [k, v] : names) o.push_member(k, Value(v));
  auto r = platform::write_file_atomic(model_names_path(root), json::write_pretty(o), false);
  if (!r) LOG_DEBUG(kTarget, "model names not saved", {"error", CoreError::io(r.error())});
}

// Returns true only when a request was started. The main loop's state is changed here, before the
// spawn, and not by the spawned task.
bool start_catalogue_names_fetch(DaemonState& st, const std::shared_ptr<const CatalogueClient>& client,
                                 const RequestSender& request_tx, bool connected,
                                 const boost::asio::any_io_executor& executor, runtime::Clock& clock) {
  if (!connected) {
    st.names_fetch_armed = false;
    return false;
  }
  // The first connected call after a disconnected one forgets the earlier request times, so a
  // reconnect asks at once instead of waiting out kNamesRetry.
  if (!st.names_fetch_armed) st.names_requested_at.clear();
  st.names_fetch_armed = true;
  if (!st.session || st.device_unknown || !client) return false;
  const runtime::Instant now = clock.now();
  std::vector<std::string> picked;
  for (const auto& e : st.desired.pipelines) {
    const std::string& id = e.pipeline_id();
    // The pipeline id doubles as the key into the names, which are stored by model id.
    if (st.model_names.contains(id)) continue;
    auto asked = st.names_requested_at.find(id);
    if (asked == st.names_requested_at.end() || now - asked->second >= kNamesRetry) picked.push_back(id);
  }
  if (picked.empty()) return false;
  // The time is noted before the request has an outcome. Calls made while it is in flight
  // therefore start no second one, and a failed request is repeated only after kNamesRetry or a
  // reconnect. One request serves however many ids were picked.
  for (auto& id : picked) st.names_requested_at.insert_or_assign(std::move(id), now);
  runtime::spawn_detached(executor, fetch_catalogue_names(client, request_tx));
  return true;
}

// Both parameters are taken by value: the detached coroutine outlives its caller's scope and must
// own its share of the client and its sender.
boost::asio::awaitable<void> fetch_catalogue_names(std::shared_ptr<const CatalogueClient> client,
                                                   RequestSender request_tx) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = available_models_url(*client);
  req.headers.set("Authorization", "Bearer " + client->api_key);
  auto sent = co_await client->http->send(std::move(req));
  if (!sent) {
    LOG_DEBUG(kTarget, "catalogue names not fetched", {"error", sent.error().text()});
    co_return;
  }
  // Read ahead of the status check so that the error logged for a status outside 200 to 299 can
  // carry the service's own text.
  auto body = co_await sent->read_all(kListingLimit);
  if (!body) {
    LOG_DEBUG(kTarget, "catalogue names not fetched", {"error", body.error().text()});
    co_return;
  }
  const int status = sent->status();
  if (status < 200 || status > 299) {
    LOG_DEBUG(kTarget, "catalogue names not fetched",
              {"error", CoreError::brennix_api(static_cast<std::uint16_t>(status), *body)});
    co_return;
  }
  auto names = read_catalogue_listing(*body);
  if (!names) {
    LOG_DEBUG(kTarget, "catalogue names not fetched", {"error", CoreError::json(names.error().text())});
    co_return;
  }
  bool queued = co_await request_tx.send(AgentRequest{AgentRequest::CatalogueNames{std::move(names).value()}});
  if (!queued) LOG_DEBUG(kTarget, "catalogue names dropped: the loop has stopped");
}

}  // namespace vurn_core::daemon::status
