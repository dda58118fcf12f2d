/*
 * Keeps one map of provider API keys in step with a list of key ids and rebuilds the published
 * route keys from it. Each pass of run_cloud_keys drops stale entries, publishes what is left,
 * runs refresh_provider_keys as a separate task, publishes again and then waits for a reason to
 * start over. The loop and that task share the map, so the loop joins the task before touching the
 * map again.
 */
#include "core/control/cloud_keys.hpp"

#include <algorithm>

#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::control::cloud_keys {

namespace {

constexpr const char* kTarget = "vurn_core::daemon::cloud_keys";

bool registered(const ControlClientPtr& api) { return api && api->registered(); }

// Only erases: with keys a and b and ids b and c, b alone stays, and c comes in once its fetch
// succeeds.
void prune(policy::ProviderKeys& keys, const KeyIds& ids) {
  std::erase_if(keys, [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
}

}  // namespace

boost::asio::awaitable<void> refresh_provider_keys(control::ControlApi* api, const KeyIds& ids,
                                                   policy::ProviderKeys& keys) {
  if (!api || !api->registered()) co_return;
  prune(keys, ids);
  for (const auto& id : ids) {
    auto answer = co_await api->provider_key(id);
    if (!answer) {
      // One failed fetch does not end the round: this entry stays as it was and the next id is
      // tried.
      LOG_WARN(kTarget, "provider key fetch failed; keeping current key", {"error", answer.error()});
    } else if (answer->status == 200) {
      keys.insert_or_assign(id, std::move(answer->value->api_key));
    } else if (answer->status == 401 || answer->status == 403 || answer->status == 404) {
      keys.erase(id);
    }  // 503: keep it, silently
  }
}

boost::asio::awaitable<void> run_cloud_keys(policy::RouteSettings settings,
                                            runtime::WatchReceiver<policy::Route> fixed,
                                            runtime::WatchReceiver<KeyIds> key_ids,
                                            runtime::WatchReceiver<ControlClientPtr> clients,
                                            std::shared_ptr<policy::PublishedRouteKeys> route_keys,
                                            std::shared_ptr<runtime::Notify> credentials_refused,
                                            runtime::Clock& clock) {
  auto keys = std::make_shared<policy::ProviderKeys>();
  ControlClientPtr seen_client = clients.borrow();
  // The first tick lies a full period ahead because the first pass fetches without waiting.
  runtime::Interval interval(clock, kRefreshPeriod, runtime::MissedTick::Skip, clock.now() + kRefreshPeriod);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto publish = [&](const ControlClientPtr& api) {
    policy::refresh_route_keys(settings, fixed.borrow(), registered(api), *keys, *route_keys);
  };
  for (;;) {
    ControlClientPtr api = clients.borrow();
    if (api != seen_client) {
      // Keys fetched through the earlier client must not serve the new one, so the map is emptied
      // and published before any fetch.
      keys->clear();
      seen_client = api;
      publish(api);
    }
    const auto ids = std::make_shared<const KeyIds>(key_ids.borrow());
    if (registered(api)) prune(*keys, *ids);
    // Publishing before the round lets a new fixed route or a dropped id take effect without
    // waiting for the network.
    publish(api);

    // The round runs as its own task so that a change of an input can abandon it.
    auto round = runtime::spawn(executor, [](ControlClientPtr a, std::shared_ptr<const KeyIds> list,
                                             std::shared_ptr<policy::ProviderKeys> held) -> boost::asio::awaitable<void> {
      // Client, list and map arrive as by-value parameters, not captures: the closure is a
      // temporary, while parameters live in the coroutine frame and keep all three alive.
      co_await refresh_provider_keys(a.get(), *list, *held);
    }(api, ids, keys));
    {
      runtime::FinishedArm finished(round);
      runtime::ChangedArm fixed_changed(fixed);
      runtime::ChangedArm ids_changed(key_ids);
      runtime::ChangedArm client_changed(clients);
      const std::size_t first = co_await runtime::select(finished, fixed_changed, ids_changed, client_changed);
      if (first != 0) {
        // Joining after the abort waits for the task to be over, so it cannot write to the map
        // while the next pass prunes it.
        round.abort();
        (void)co_await round.join();
        // Arm 0 is the round, so 1 to 3 are the watches in argument order; a win without the
        // changed flag ends the task.
        const bool changed = first == 1 ? fixed_changed.changed : first == 2 ? ids_changed.changed : client_changed.changed;
        if (!changed) co_return;
        continue;
      }
    }
    (void)co_await round.join();
    // The client may have been replaced just as the round finished; its keys are then not
    // published, and the next pass clears them.
    if (clients.borrow() != api) continue;
    publish(api);

    runtime::ChangedArm fixed_changed(fixed);
    runtime::ChangedArm ids_changed(key_ids);
    runtime::ChangedArm client_changed(clients);
    runtime::NotifiedArm woken(*credentials_refused);
    runtime::TickArm tick(interval);
    const std::size_t woke = co_await runtime::select(fixed_changed, ids_changed, client_changed, woken, tick);
    // Arms 3 and 4, the wake-up and the tick, have no flag to test and lead straight to the next
    // pass.
    if ((woke == 0 && !fixed_changed.changed) || (woke == 1 && !ids_changed.changed) ||
        (woke == 2 && !client_changed.changed)) {
      co_return;
    }
  }
}

}  // namespace vurn_core::control::cloud_keys
