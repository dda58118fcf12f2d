/*
 * Fetches the manifest over HTTP behind a cache of one entry, which the store context holds under
 * its mutex. A fetch first tries that entry; otherwise it checks the base, sends the request,
 * reads the body under a size limit, parses it and stores the outcome, failure or not. The lock
 * isn't held while the download runs, so two callers may both download, and the one that stores
 * last leaves its entry.
 */
#include <cctype>
#include <chrono>
#include <mutex>

#include "core/http/client.hpp"
#include "core/http/download.hpp"
#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/context.hpp"
#include "core/store/manifest.hpp"

namespace vurn_core::store {

// Only the kind changes; the text is carried over.
CoreError store_failure(CoreError error) {
  // The download's own refusals of the store's answer (a redirect, no answer within its time, a
  // stall mid-body, no length or too long a body) come as Other; every one lies with the store.
  if (!error.is(ErrorKind::Http) && !error.is(ErrorKind::Other)) return error;
  return CoreError::artifact_store(error.text());
}

// Runs before a request is sent, so nothing goes out to a refused base. The text shows the
// redacted address.
Result<void, CoreError> check_artifact_base(std::string_view base) {
  if (http::is_authenticated_base(base)) return {};
  return fail(CoreError::artifact_store("refusing the artifact store at " + http::download::redacted_url(base) +
                                        ": only https:// or a loopback host may serve engines"));
}

// The base is stored with the outcome so that a changed base misses the cache. The installation
// also stores its own timeout here, which lets later fetches fail at once for a while instead of
// waiting again.
void cache_artifact_manifest(StoreContext& store, std::string base, std::variant<Manifest, CoreError> outcome) {
  auto now = store.clock().now();
  std::lock_guard lock(store.cache_mutex_);
  store.cache_ = StoreContext::CacheEntry{std::move(base), now, std::move(outcome)};
}

// The label brings its own trailing space: "manifest at " gives "manifest at <url> exceeds 8388608
// bytes".
CoreError store_file_too_large(std::string_view label, std::string_view shown_url, std::uint64_t limit) {
  return CoreError::artifact_store(std::string(label) + std::string(shown_url) + " exceeds " + std::to_string(limit) +
                                   " bytes");
}

// Returns before the body is read; the caller must read it with a limit of its own. The views and
// references are used after suspension, so what they refer to must live until the await ends.
boost::asio::awaitable<Result<StoreFile, CoreError>> get_store_file(http::Client& client, std::string_view base,
                                                                    std::string_view path, std::uint64_t limit,
                                                                    std::string_view label, runtime::Clock& clock) {
  auto wall = clock.wall_now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
  if (secs < 0) secs = 0;
  // The value changes each second, so a cache keyed on the full address doesn't answer with an old
  // copy.
  const std::string query = "?cb=" + std::to_string(secs);
  // The text names the full address with its cb value, as sent; the base carries no secrets
  // once redacted.
  StoreFile out;
  out.shown_url = http::download::redacted_url(base) + "/" + std::string(path) + query;

  http::ClientRequest req;
  req.method = "GET";
  req.url = std::string(base) + "/" + std::string(path) + query;
  req.total_timeout = std::chrono::seconds(15);
  auto sent = co_await client.send(std::move(req));
  if (!sent) co_return fail(http::download::http_error(sent.error()));
  out.response = std::move(*sent);
  if (out.response.status() >= 400 && out.response.status() <= 599) {
    co_return fail(http::download::status_error(out.response.status(), out.shown_url));
  }
  // A length equal to the limit passes. A response that declares none passes too, which is why
  // read_all gets the limit again.
  if (auto declared = http::download::declared_length(out.response); declared && *declared > limit) {
    co_return fail(store_file_too_large(label, out.shown_url, limit));
  }
  co_return out;
}

// Transport failures from the request and from the body both go through store_failure; parse
// errors already are the store's.
boost::asio::awaitable<Result<Manifest, CoreError>> download_artifact_manifest(http::Client& client,
                                                                              std::string base,
                                                                              runtime::Clock& clock) {
  auto ok = check_artifact_base(base);
  if (!ok) co_return fail(std::move(ok).error());
  auto file = co_await get_store_file(client, base, kManifestPath, kManifestLimit, "manifest at ", clock);
  if (!file) co_return fail(store_failure(std::move(file).error()));
  auto body = co_await file->response.read_all(kManifestLimit);
  if (!body) co_return fail(store_failure(http::download::http_error(body.error())));
  co_return parse_artifact_manifest(*body);
}

boost::asio::awaitable<Result<Manifest, CoreError>> fetch_artifact_manifest(StoreContext& store, http::Client& client) {
  std::string base = store.artifact_base();
  {
    auto now = store.clock().now();
    std::unique_lock lock(store.cache_mutex_);
    auto& entry = store.cache_;
    if (entry && entry->base == base) {
      // Another caller may store an entry after `now` was read, so a negative age counts as 0.
      // Ages are cut to whole seconds: 59.9 s gives 59 and still serves a manifest, 60 fetches
      // again.
      auto age = now >= entry->fetched_at ? std::chrono::duration_cast<std::chrono::seconds>(now - entry->fetched_at).count() : 0;
      if (auto* m = std::get_if<Manifest>(&entry->outcome)) {
        if (age < 60) co_return Manifest(*m);
      } else if (age < 30) {
        // Copied while the lock is held, since another caller may replace the entry once it is
        // released.
        CoreError failure = std::get<CoreError>(entry->outcome);
        lock.unlock();
        co_return fail(std::move(failure));
      }
    }
  }
  // The block above has released the lock; holding it across this suspension would block other
  // callers for the whole download.
  auto outcome = co_await download_artifact_manifest(client, base, store.clock());
  if (outcome) {
    cache_artifact_manifest(store, base, *outcome);
  } else {
    cache_artifact_manifest(store, base, outcome.error());
  }
  co_return outcome;
}

}  // namespace vurn_core::store
