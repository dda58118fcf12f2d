#include "core/serve/refusals.hpp"

#include <fstream>
#include <sstream>

#include "core/foundation/atomic.hpp"
#include "core/foundation/log.hpp"
#include "core/http/client.hpp"
#include "core/http/download.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/state/damaged.hpp"
#include "core/store/manifest.hpp"

namespace vurn_core::serve {

namespace {
constexpr const char* kLearnedFile = "refused-settings.json";
constexpr const char* kListFile = "refused-settings-list.json";
std::string key_of(std::string_view provider, std::string_view model) {
  return std::string(provider) + "/" + std::string(model);
}

// Both documents: an object whose members hold arrays of strings; a repeated name: the later
// member wins.
std::optional<LearnedRefusals> read_name_sets(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  LearnedRefusals out;
  for (const auto& m : v.members()) {
    if (!m.value.is_array()) return std::nullopt;
    std::set<std::string, std::less<>> names;
    for (const auto& e : m.value.elements()) {
      if (!e.is_string()) return std::nullopt;
      names.emplace(e.as_string());
    }
    out[std::string(m.key())] = std::move(names);
  }
  return out;
}

void write_name_sets(json::Writer& w, const LearnedRefusals& sets) {
  w.begin_object();
  for (const auto& [key, names] : sets) {
    w.key(key).begin_array();
    for (const auto& n : names) w.value(n);
    w.end_array();
  }
  w.end_object();
}

void write_document(const std::filesystem::path& file, const std::string& text) {
  if (auto w = write_file_atomic(file, text, false); !w) {
    LOG_WARN(kRefusalsTarget, "refused settings not kept", {"file", file.string()}, {"error", w.error().detail()});
  }
}

std::optional<std::string> read_document(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}
}  // namespace

std::optional<LearnedRefusals> RefusalStore::read_learned(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::nullopt;
  return read_name_sets(*v);
}

std::string RefusalStore::render_learned(const LearnedRefusals& learned) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  write_name_sets(w, learned);
  return out;
}

std::optional<RefusedSettingsList> read_refused_settings_list(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* fetched = nullptr;
  const json::Value* providers = nullptr;
  for (const auto& m : v->members()) {
    const json::Value** slot = m.key() == "fetched" ? &fetched : m.key() == "providers" ? &providers : nullptr;
    if (!slot) continue;
    if (*slot) return std::nullopt;  // given twice
    *slot = &m.value;
  }
  if (!fetched || !providers || !fetched->is_string()) return std::nullopt;
  auto sets = read_name_sets(*providers);
  if (!sets || sets->empty() || fetched->as_string().empty()) return std::nullopt;
  return RefusedSettingsList{std::string(fetched->as_string()), std::move(*sets)};
}

std::string render_refused_settings_list(const RefusedSettingsList& list) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object().member("fetched", list.fetched).key("providers");
  write_name_sets(w, list.providers);
  w.end_object();
  return out;
}

std::shared_ptr<RefusalStore> RefusalStore::load(std::optional<std::filesystem::path> folder) {
  std::shared_ptr<RefusalStore> store(new RefusalStore(std::move(folder)));
  if (store->folder_) {
    if (auto text = read_document(*store->folder_ / kLearnedFile)) {
      if (auto learned = read_learned(*text)) {
        store->learned_ = std::move(*learned);
      } else {
        state::files::set_aside_damaged(*store->folder_ / kLearnedFile, "not a list of refused settings by model",
                                        "vurn_core::serve::refusals");
      }
    }
    if (auto text = read_document(*store->folder_ / kListFile)) {
      if (auto list = read_refused_settings_list(*text)) store->list_ = std::move(*list);
    }
  }
  return store;
}

std::vector<std::string> RefusalStore::refused_settings_for(std::string_view provider, std::string_view model) const {
  bool noted[std::size(kSamplingSettings)] = {};
  {
    std::shared_lock lock(list_mutex_);
    auto it = list_.providers.find(provider);
    if (it != list_.providers.end() && it->second.contains(model)) noted[0] = noted[1] = true;  // temperature, top_p
  }
  {
    std::lock_guard lock(mutex_);
    if (auto it = learned_.find(key_of(provider, model)); it != learned_.end()) {
      for (std::size_t i = 0; i < std::size(kSamplingSettings); ++i) noted[i] |= it->second.contains(kSamplingSettings[i]);
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::size(kSamplingSettings); ++i) {
    if (noted[i]) out.emplace_back(kSamplingSettings[i]);
  }
  return out;
}

void RefusalStore::remember_refused_setting(std::string_view provider, std::string_view model,
                                            std::string_view setting) {
  {
    std::lock_guard lock(mutex_);
    if (!learned_[key_of(provider, model)].emplace(setting).second) return;
    ++version_;
    if (!folder_) return;
  }
  // The writer runs one job at a time and drops a job still waiting for a newer one; each job
  // copies the newest map when it runs.
  writer_.submit([s = shared_from_this()] { s->write_newest(); });
}

void RefusalStore::write_newest() {
  LearnedRefusals copy;
  std::uint64_t version;
  {
    std::lock_guard lock(mutex_);
    if (written_version_ == version_) return;
    copy = learned_;
    version = version_;
  }
  write_document(*folder_ / kLearnedFile, render_learned(copy));
  std::lock_guard lock(mutex_);
  written_version_ = version;
}

bool RefusalStore::written() const {
  std::lock_guard lock(mutex_);
  return !folder_ || written_version_ == version_;
}

bool RefusalStore::store_refused_settings_list(std::string_view bytes) {
  auto list = read_refused_settings_list(bytes);
  if (!list) return false;
  {
    std::shared_lock lock(list_mutex_);
    if (!(list_.fetched < list->fetched)) return false;
  }
  if (folder_) write_document(*folder_ / kListFile, render_refused_settings_list(*list));
  std::unique_lock lock(list_mutex_);
  list_ = std::move(*list);
  return true;
}

std::string RefusalStore::list_fetched_at() const {
  std::shared_lock lock(list_mutex_);
  return list_.fetched;
}

boost::asio::awaitable<void> refresh_refused_settings_list(std::shared_ptr<RefusalStore> store,
                                                           http::Client& client, std::string base,
                                                           runtime::Clock& clock) {
  std::optional<CoreError> failure;
  std::string body;
  auto file = co_await store::get_store_file(client, base, kRefusedSettingsListPath, kRefusedSettingsListLimit, "",
                                             clock);
  if (!file) {
    failure = std::move(file).error();
  } else if (auto read = co_await file->response.read_all(kRefusedSettingsListLimit); !read) {
    failure = read.error().kind == http::ErrorKind::body_too_large
                  ? store::store_file_too_large("", file->shown_url, kRefusedSettingsListLimit)
                  : http::download::http_error(read.error());
  } else {
    body = std::move(*read);
  }
  if (failure) {
    LOG_DEBUG(kRefusalsTarget, "the store's list of models' refused settings not fetched", {"error", failure->text()});
    co_return;
  }
  // The list file is written on the blocking pool.
  auto take = [store, bytes = std::move(body)] { return store->store_refused_settings_list(bytes); };
  const bool took = co_await runtime::spawn_blocking(std::move(take));
  if (took) {
    LOG_INFO(kRefusalsTarget, "took a newer list of models' refused settings", {"fetched", store->list_fetched_at()});
  }
}

boost::asio::awaitable<void> fetch_refused_settings_list(std::shared_ptr<RefusalStore> store, std::string base,
                                                         runtime::Clock& clock) {
  // Default settings: the system's proxy settings, no client-wide limit, `clock` for the
  // exchange's 15 s.
  http::Client client(co_await boost::asio::this_coro::executor, clock);
  for (;;) {
    co_await refresh_refused_settings_list(store, client, base, clock);
    co_await runtime::sleep_for(clock, kRefusedSettingsListPeriod);
  }
}

RefusedSettings refused_settings_of(std::shared_ptr<RefusalStore> store) {
  RefusedSettings hooks;
  hooks.of = [store](std::string_view provider, std::string_view model) {
    return store->refused_settings_for(provider, model);
  };
  hooks.remember = [store](std::string_view provider, std::string_view model, std::string_view setting) {
    store->remember_refused_setting(provider, model, setting);
  };
  return hooks;
}

}  // namespace vurn_core::serve
