/*
 * Keeps the settings each model refused in memory, answers lookups from there and saves every
 * change to disk in the background. A new refusal raises a version number and starts a writer
 * unless one is running; the writer loops until the version it wrote is the newest. One mutex
 * guards the map, both versions and the writer flag, and it is not held during file access. The
 * last function connects a store to the serving context's two hooks.
 */
#include "vurn_core/serve/refusals.hpp"

#include <fstream>
#include <sstream>

#include "vurn_core/json/parse.hpp"
#include "vurn_core/json/write.hpp"
#include "vurn_core/log.hpp"
#include "vurn_core/platform/atomic.hpp"
#include "vurn_core/runtime/runtime.hpp"
#include "vurn_core/serve/context.hpp"

namespace vurn_core::serve {

namespace {
constexpr const char* kLearnedFile = "refused-settings.json";
std::string key_of(std::string_view provider, std::string_view model) {
  return std::string(provider) + "/" + std::string(model);
}
}  // namespace

// One member of the wrong shape rejects the whole text, so a partly valid file teaches nothing.
std::optional<LearnedRefusals> RefusalStore::read_learned(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  LearnedRefusals out;
  for (const auto& m : v->members()) {
    if (!m.value.is_array()) return std::nullopt;
    std::set<std::string, std::less<>> names;
    for (const auto& e : m.value.elements()) {
      if (!e.is_string()) return std::nullopt;
      names.emplace(e.as_string());
    }
    out[std::string(m.key())] = std::move(names);  // a repeated name: the later member wins
  }
  return out;
}

std::string RefusalStore::render_learned(const LearnedRefusals& learned) {
  json::Value doc = json::Value::object();
  for (const auto& [key, names] : learned) {
    json::Value list = json::Value::array();
    for (const auto& n : names) list.push_back(json::Value(n));
    doc.set(key, std::move(list));
  }
  return json::write_pretty(doc);
}

std::shared_ptr<RefusalStore> RefusalStore::load(std::optional<std::filesystem::path> folder,
                                                 boost::asio::any_io_executor executor) {
  // The constructor is private, so make_shared cannot reach it. The store has to live in a
  // shared_ptr because remember_refused_setting calls shared_from_this.
  std::shared_ptr<RefusalStore> store(new RefusalStore(std::move(folder), std::move(executor)));
  if (store->folder_) {
    std::ifstream in(*store->folder_ / kLearnedFile, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // Both versions stay at 0, so loading alone causes no write.
      if (auto learned = read_learned(ss.str())) store->learned_ = std::move(*learned);
    }
  }
  return store;
}

std::vector<std::string> RefusalStore::refused_settings_for(std::string_view provider, std::string_view model) const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  auto it = learned_.find(key_of(provider, model));
  if (it == learned_.end()) return out;
  // Walking the fixed list sets the order: a stored set of "presence_penalty" and "temperature"
  // comes back with "temperature" first. Stored names outside the list are not returned.
  for (std::string_view s : kSamplingSettings) {
    if (it->second.contains(s)) out.emplace_back(s);
  }
  return out;
}

void RefusalStore::remember_refused_setting(std::string_view provider, std::string_view model,
                                            std::string_view setting) {
  {
    std::lock_guard lock(mutex_);
    // A setting already known leaves the version alone and causes no write.
    if (!learned_[key_of(provider, model)].emplace(setting).second) return;
    ++version_;
    if (!folder_ || writing_) return;  // the running writer picks the newest version up
    writing_ = true;
  }
  auto self = shared_from_this();
  // The lambda captures nothing and takes the store as a parameter, because a coroutine's frame
  // keeps its parameters but not the closure's captures. The store thus lives until the write
  // ends.
  runtime::spawn_detached(executor_, [](std::shared_ptr<RefusalStore> s) -> boost::asio::awaitable<void> {
    auto job = [s] { s->write_newest(); };
    co_await runtime::spawn_blocking(std::move(job));
  }(std::move(self)));
}

void RefusalStore::write_newest() {
  for (;;) {
    LearnedRefusals copy;
    std::uint64_t version;
    {
      std::lock_guard lock(mutex_);
      // The check and the clearing of the flag share one lock, so a refusal either raises the
      // version before the check and is written here, or finds the flag cleared and starts a new
      // writer.
      if (written_version_ == version_) {
        writing_ = false;
        return;
      }
      copy = learned_;
      version = version_;
    }
    const std::filesystem::path file = *folder_ / kLearnedFile;
    if (auto w = platform::write_file_atomic(file, render_learned(copy), false); !w) {
      LOG_WARN(kRefusalsTarget, "refused settings not kept", {"file", file.string()}, {"error", w.error().message()});
    }
    std::lock_guard lock(mutex_);
    // Records the version that was copied, not the current one. If version 5 was copied and 6
    // arrived during the write, 5 is stored and the loop goes round again. A failed write counts
    // too, so it is logged once and not retried in a loop.
    written_version_ = version;
  }
}

bool RefusalStore::written() const {
  std::lock_guard lock(mutex_);
  return !folder_ || (!writing_ && written_version_ == version_);
}

void use_refusal_store(ServeContext& ctx, std::shared_ptr<RefusalStore> store) {
  // Each hook holds its own reference, so the store lives as long as the context's hooks do.
  ctx.refused_settings = [store](std::string_view provider, std::string_view model) {
    return store->refused_settings_for(provider, model);
  };
  ctx.remember_refused_setting = [store](std::string_view provider, std::string_view model, std::string_view setting) {
    store->remember_refused_setting(provider, model, setting);
  };
}

}  // namespace vurn_core::serve
