#pragma once

// The sampling settings that cloud models refused, learned from their error replies per provider
// and model and kept in "refused-settings.json" under the state folder. Requests from concurrent
// forwarding tasks learn at the same time: each new refusal moves the map's version on, and one
// writer at a time, on the blocking pool, copies the newest map under the lock and writes it
// outside it, so an older copy never lands after a newer one. A refusal learned twice writes once.
//
// Beside them the artifact store's published list of models that refuse "temperature" and
// "top_p" ("index/refused-settings.v1.json"), fetched at start and every 24 h and kept in
// "refused-settings-list.json"; a fetched list is taken only when its "fetched" text sorts after
// the held one's.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::serve {

inline constexpr const char* kRefusalsTarget = "vurn_core::serve::refusals";
// The settings that are ever left out, in their fixed order.
inline constexpr std::string_view kSamplingSettings[] = {"temperature", "top_p", "top_k", "frequency_penalty",
                                                         "presence_penalty"};

using LearnedRefusals = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

inline constexpr const char* kRefusedSettingsListPath = "index/refused-settings.v1.json";
inline constexpr std::uint64_t kRefusedSettingsListLimit = 1048576;
inline constexpr std::chrono::seconds kRefusedSettingsListPeriod{86400};

// The published list: every model named under a provider id refuses "temperature" and "top_p".
// The empty list has fetched "" and no providers.
struct RefusedSettingsList {
  std::string fetched;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> providers;
  friend bool operator==(const RefusedSettingsList&, const RefusedSettingsList&) = default;
};

// None unless the bytes are a list ("fetched" a string, "providers" an object of arrays of
// strings, neither given twice; other members ignored) with a non-empty "fetched" and at least
// one provider.
std::optional<RefusedSettingsList> read_refused_settings_list(std::string_view bytes);
// Pretty-printed, "fetched" then "providers", providers and names in byte order.
std::string render_refused_settings_list(const RefusedSettingsList& list);

class RefusalStore : public std::enable_shared_from_this<RefusalStore> {
 public:
  // Reads "refused-settings.json" and "refused-settings-list.json" from `folder` (missing or
  // invalid: empty); learned refusals are written on the blocking pool, one write at a time,
  // each of the newest learned version.
  static std::shared_ptr<RefusalStore> load(std::optional<std::filesystem::path> folder);

  // The settings to leave out for the model, in the fixed order.
  std::vector<std::string> refused_settings_for(std::string_view provider, std::string_view model) const;
  void remember_refused_setting(std::string_view provider, std::string_view model, std::string_view setting);
  // Whether every learned version has been written (or there is no folder).
  bool written() const;

  // Takes the list when the bytes are a list newer than the held one: writes it to
  // "refused-settings-list.json" (a failure is logged; the list is taken all the same) and
  // replaces the held one. Writes the file in the calling thread.
  bool store_refused_settings_list(std::string_view bytes);
  std::string list_fetched_at() const;

  static std::optional<LearnedRefusals> read_learned(std::string_view bytes);
  static std::string render_learned(const LearnedRefusals& learned);

 private:
  explicit RefusalStore(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
  void write_newest();

  std::optional<std::filesystem::path> folder_;
  runtime::LatestJob writer_;
  mutable std::shared_mutex list_mutex_;
  RefusedSettingsList list_;
  mutable std::mutex mutex_;
  LearnedRefusals learned_;
  std::uint64_t version_ = 0;
  std::uint64_t written_version_ = 0;
};

// One fetch of the published list into the store, with `client`: logs INFO "took a newer list of
// models' refused settings" when the store took it, DEBUG "the store's list of models' refused
// settings not fetched" when the fetch failed. The list is fetched from the artifact store at
// `base` (TESSARYN_ARTIFACT_BASE as the program's start read it); the cb query reads `clock`.
boost::asio::awaitable<void> refresh_refused_settings_list(std::shared_ptr<RefusalStore> store,
                                                           http::Client& client, std::string base,
                                                           runtime::Clock& clock);
// The background task: a pass at once, then one 24 h after the end of each pass (on `clock`, which
// also gives the cb query), for as long as the agent runs. Its client has default settings.
boost::asio::awaitable<void> fetch_refused_settings_list(std::shared_ptr<RefusalStore> store, std::string base,
                                                         runtime::Clock& clock);

// The sampling settings a cloud provider's model refused before, and noting a new one.
struct RefusedSettings {
  std::function<std::vector<std::string>(std::string_view provider, std::string_view model)> of;
  std::function<void(std::string_view provider, std::string_view model, std::string_view setting)> remember;
};

// The serving proxy's refused-settings hooks on `store`.
RefusedSettings refused_settings_of(std::shared_ptr<RefusalStore> store);

}  // namespace vurn_core::serve
