// Finding an app's processes among 2,000 of the user's: processes_named on its first walk (every
// process examined once) and with the table filled (goal: no stat read for a known old process and
// no command line read for a known identity; under 10 ms a walk), beside the plain walk that reads
// every stat file each time; Codex's walk, which leaves out its "app-server" processes by their
// command lines, counting the reads (goal with the table filled: no file of a process of another
// name, each wanted command line once per process in all). And list_connected_apps over 50 records
// (goal: under 5 ms).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/connect/apply.hpp"
#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/procs.hpp"
#include "core/runtime/clock.hpp"

namespace {

namespace cn = vurn_core::connect;
namespace rt = vurn_core::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kProcesses = 2000;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const fs::path& host() {
  static const fs::path root = [] {
    char name[] = "/tmp/vurn-bench-procs-XXXXXX";
    const char* made = ::mkdtemp(name);
    fs::path r = made ? fs::path(made) : fs::path("/tmp/vurn-bench-procs");
    for (int pid = 1; pid <= kProcesses; ++pid) {
      const std::string comm = pid % 100 == 0 ? "codex" : "worker-" + std::to_string(pid % 7);
      const fs::path dir = r / "proc" / std::to_string(pid);
      write(dir / "stat", std::to_string(pid) + " (" + comm +
                              ") S 1 1 1 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 1 0 " + std::to_string(1000 + pid) +
                              " 1000 200\n");
      std::string cmdline = std::string("/usr/bin/") + comm + '\0';
      if (pid % 200 == 0) cmdline += std::string("app-server") + '\0';
      write(dir / "cmdline", cmdline);
    }
    fs::create_directory_symlink("1", r / "proc" / "self");
    return r;
  }();
  return root;
}

const std::string_view kNames[] = {"codex"};

void BM_ProcessesNamedFirstWalk(benchmark::State& state) {
  rt::ManualClock clock;
  std::uint64_t files = 0;
  for (auto _ : state) {
    cn::ProcessInspector procs(host(), clock);
    benchmark::DoNotOptimize(procs.processes_named(kNames));
    files += procs.files_read();
  }
  state.counters["files_per_walk"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProcessesNamedFirstWalk)->Unit(benchmark::kMicrosecond);

void BM_ProcessesNamedTableFilled(benchmark::State& state) {
  rt::ManualClock clock;
  cn::ProcessInspector procs(host(), clock);
  (void)procs.processes_named(kNames);
  clock.advance(11s);  // every process is old now; the 90 walks stay within a minute of the last read
  const auto before = procs.files_read();
  for (auto _ : state) {
    clock.advance(501ms);  // the pid set is taken afresh every walk
    benchmark::DoNotOptimize(procs.processes_named(kNames));
  }
  state.counters["files_per_walk"] =
      benchmark::Counter(static_cast<double>(procs.files_read() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProcessesNamedTableFilled)->Unit(benchmark::kMicrosecond)->Iterations(90);

// Codex's walk (find_app_processes with "app-server" left out) over the 20 codex processes, 10 of
// them app servers: the first walk, then walks with the table filled. `other_files_per_walk`
// counts the files read of processes not named codex (goal 0), `cmdlines_in_all` the command
// lines read over the first walk and every later one (goal 20, once each).
void BM_CodexWalkTableFilled(benchmark::State& state) {
  static constexpr std::string_view kCodex[] = {"codex", "ChatGPT"};
  constexpr double kWanted = kProcesses / 100;
  rt::ManualClock clock;
  cn::ProcessInspector procs(host(), clock);
  const auto first = cn::find_app_processes(procs, kCodex, "app-server");
  if (first.size() != 10) state.SkipWithError("the fixture's codex processes were not found");
  clock.advance(11s);
  const auto files_before = procs.files_read();
  for (auto _ : state) {
    clock.advance(501ms);
    benchmark::DoNotOptimize(cn::find_app_processes(procs, kCodex, "app-server"));
  }
  const double walks = static_cast<double>(state.iterations());
  const double files = static_cast<double>(procs.files_read() - files_before);
  state.counters["files_per_walk"] = files / walks;
  state.counters["other_files_per_walk"] = files / walks - kWanted;
  state.counters["cmdlines_in_all"] = static_cast<double>(procs.cmdlines_read());
}
BENCHMARK(BM_CodexWalkTableFilled)->Unit(benchmark::kMicrosecond)->Iterations(90);

// The peer: list /proc and read every stat file on every walk.
void BM_PlainWalkReadingEveryStat(benchmark::State& state) {
  const fs::path proc = host() / "proc";
  for (auto _ : state) {
    int found = 0;
    for (const auto& e : fs::directory_iterator(proc)) {
      auto pid = cn::parse_pid_name(e.path().filename().string());
      if (!pid) continue;
      std::ifstream in(e.path() / "stat", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto stat = cn::parse_proc_stat(text);
      if (stat && stat->comm == "codex") ++found;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PlainWalkReadingEveryStat)->Unit(benchmark::kMicrosecond);

void BM_ListConnectedApps50(benchmark::State& state) {
  static const fs::path dir = [] {
    const fs::path connect = host() / "state" / "connect";
    for (int i = 0; i < 50; ++i) {
      const fs::path file = host() / "home" / ("app" + std::to_string(i) + ".json");
      (void)cn::apply_app_config_change({}, connect, i % 2 ? "codex" : "claude", file,
                                        {{{"model"}, vurn_core::json::Value("qwen")}}, std::nullopt, std::nullopt);
    }
    return connect;
  }();
  for (auto _ : state) {
    auto apps = cn::list_connected_apps(dir);
    benchmark::DoNotOptimize(apps);
  }
}
BENCHMARK(BM_ListConnectedApps50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
