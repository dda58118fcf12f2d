// Throughput of the runtime kit's channel between two tasks, and the round trip of a blocking job.

#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"

#include <benchmark/benchmark.h>

namespace rt = vurn_core::runtime;

static void BM_BoundedChannelBetweenTasks(benchmark::State& state) {
  rt::Runtime r;
  const int n = 10000;
  for (auto _ : state) {
    auto [tx, rx] = rt::channel<int>(static_cast<std::size_t>(state.range(0)));
    auto producer = [](rt::Sender<int> tx, int n) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) co_await tx.send(i);
    };
    auto consumer = [](rt::Receiver<int> rx) -> rt::Task<long> {
      long sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      co_return sum;
    };
    rt::spawn_detached(r, producer(std::move(tx), n));
    benchmark::DoNotOptimize(rt::block_on(r, consumer(std::move(rx))));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BoundedChannelBetweenTasks)->Arg(1)->Arg(64)->UseRealTime();

// Senders on every worker into one receiver on the first, as the serving proxy's finished
// requests reach the agent's loop: the receiver is woken from other workers while they send on.
static void BM_SendersOnEveryWorkerToOneReceiver(benchmark::State& state) {
  rt::Runtime r;
  const std::size_t workers = r.worker_threads();
  const int each = 20000;
  for (auto _ : state) {
    auto [tx, rx] = rt::channel<int>(static_cast<std::size_t>(state.range(0)));
    auto producer = [](rt::Sender<int> tx, int n) -> rt::Task<void> {
      for (int i = 0; i < n; ++i) co_await tx.send(i);
    };
    for (std::size_t w = 0; w < workers; ++w) rt::spawn_detached(r.worker_executor(w), producer(tx, each));
    { auto last = std::move(tx); }
    auto consumer = [](rt::Receiver<int> rx) -> rt::Task<long> {
      long sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      co_return sum;
    };
    auto h = rt::spawn(r.worker_executor(0), consumer(std::move(rx)));
    benchmark::DoNotOptimize(rt::block_on(r, h.join()));
  }
  state.SetItemsProcessed(state.iterations() * each * static_cast<long>(workers));
}
BENCHMARK(BM_SendersOnEveryWorkerToOneReceiver)->Arg(64)->Arg(512)->UseRealTime();

static void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  rt::Runtime r;
  auto body = []() -> rt::Task<int> {
    int sum = 0;
    for (int i = 0; i < 1000; ++i) {
      auto job = [i] { return i; };
      sum += co_await rt::spawn_blocking(job);
    }
    co_return sum;
  };
  for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(r, body()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime();

BENCHMARK_MAIN();
