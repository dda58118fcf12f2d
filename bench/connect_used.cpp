// Noting which app sent a request, for an app already recorded: the request thread's cost of
// note_app_request (goal: under 1 us, at most one allocation), beside the same hand-off that
// copies the folder and the key into every job; and the memo's record_use on the blocking pool (goal:
// one file-status call, no read of used.json), beside reading and parsing the file each time.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "core/connect/files.hpp"
#include "core/connect/used.hpp"
#include "core/runtime/runtime.hpp"

namespace {

thread_local std::uint64_t t_allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace cn = vurn_core::connect;
namespace rt = vurn_core::runtime;
namespace fs = std::filesystem;

constexpr const char* kAgent = "claude-cli/2.1.0 (external, cli)";

// One connect folder for the run, with "claude" recorded in it.
const fs::path& folder() {
  static const fs::path dir = [] {
    char name[] = "/tmp/vurn-bench-used-XXXXXX";
    const char* made = ::mkdtemp(name);
    fs::path d = fs::path(made ? made : "/tmp/vurn-bench-used") / "state" / "connect";
    fs::create_directories(d);
    (void)cn::UsedAppsMemo().record_use({}, d, "claude", 1);
    return d;
  }();
  return dir;
}

// The agent's recorder in that folder.
cn::AppUseNotes& notes() {
  static const auto made = std::make_shared<cn::AppUseNotes>(folder(), rt::Clock::system());
  return *made;
}

rt::Runtime& runtime() {
  static rt::Runtime r(rt::RuntimeOptions{1, 4});
  return r;
}

// Runs the benchmark's loop on a worker of the runtime, where the router calls from, and reports
// the allocations made on that thread per request.
template <class F>
void on_worker(benchmark::State& state, F request) {
  (void)notes();
  rt::block_on(runtime(), [](benchmark::State& st, F call) -> rt::Task<void> {
    const std::uint64_t before = t_allocations;
    for (auto _ : st) call();
    st.counters["allocations_per_request"] =
        benchmark::Counter(static_cast<double>(t_allocations - before), benchmark::Counter::kAvgIterations);
    co_return;
  }(state, std::move(request)));
}

void BM_NoteAppRequest(benchmark::State& state) {
  on_worker(state, [] { notes().note_app_request(std::string_view(kAgent)); });
}

// The peer: the same recognition, and a job per request that carries its own copies.
void BM_NoteAppRequestCopyingEachJob(benchmark::State& state) {
  on_worker(state, [] {
    const auto key = cn::app_from_user_agent(kAgent);
    rt::Runtime::current()->post_blocking(rt::detail::Job(
        [dir = folder(), key = std::string(*key)] { cn::note_app_use_job(notes().memo(), dir, key, rt::Clock::system()); }));
  });
}

void BM_RecordAppUseOfARecordedApp(benchmark::State& state) {
  const fs::path& dir = folder();
  cn::UsedAppsMemo& memo = notes().memo();
  (void)memo.was_used(dir, "claude");  // the memo has read the file once, as the agent's has
  const std::uint64_t reads = memo.file_reads();
  for (auto _ : state) benchmark::DoNotOptimize(memo.record_use({}, dir, "claude", 2));
  state.counters["file_reads"] = static_cast<double>(memo.file_reads() - reads);
}

// The peer: what a reader without the memo does for the same answer.
void BM_ReadUsedFileEachTime(benchmark::State& state) {
  const fs::path file = folder() / "used.json";
  for (auto _ : state) {
    auto text = cn::read_file_if_exists(file);
    auto apps = cn::parse_used_apps(**text);
    benchmark::DoNotOptimize(apps->count("claude"));
  }
}

BENCHMARK(BM_NoteAppRequest)->UseRealTime()->Iterations(2000000);
BENCHMARK(BM_NoteAppRequestCopyingEachJob)->UseRealTime()->Iterations(200000);
BENCHMARK(BM_RecordAppUseOfARecordedApp);
BENCHMARK(BM_ReadUsedFileEachTime);

}  // namespace

BENCHMARK_MAIN();
