// How soon a window is on the screen: from present_preferences_window to the window mapped after
// its page's load, for the first window of the process (the web process starts) and for a hidden
// one brought back. Needs a display: bench/desktop_window.sh starts Xvfb for it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "app/src/ui/shell.hpp"
#include "app/src/ui/windows.hpp"

namespace {

using namespace tessaryn::ui;
using namespace std::chrono_literals;

// Measures two ways to get the preferences window mapped, both through one process-wide Desktop
// that desktop() builds on first call. A sample presents the window, runs the main loop until the
// shell reports it mapped, and hands the elapsed steady-clock time to the library as manual time.
// Registration order matters: the first-window case must run before the hidden-window case, which
// would otherwise have created the window already.
class NullDispatcher final : public CommandDispatcher {
 public:
  void dispatch(Invocation, Reply reply) override { reply.resolve(vurn_core::json::Value()); }
};

// Members are built in declaration order and destroyed in reverse. shell takes the addresses of
// context and dispatcher, and windows that of shell, so they must stay below what they point to.
struct Desktop {
  AppContext context = build_app_context(AssetProvider::built_in(), "2.5.3");
  NullDispatcher dispatcher;
  std::filesystem::path data = std::filesystem::temp_directory_path() / ("vurn-bench-" + std::to_string(::getpid()));
  Shell shell{{&context, data / "data", data / "cache", &dispatcher}};
  std::shared_ptr<Windows> windows = std::make_shared<Windows>(&shell, main_loop_poster(), [] { return ThemeChoice::System; });
  ~Desktop() {
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_FirstWindowShown(benchmark::State& state) {
  if (!open_display()) {
    state.SkipWithError("no display");
    return;
  }
  for (auto _ : state) {
    // Taken before the clock starts, so building the Desktop is not part of the sample.
    auto& d = desktop();
    const auto start = std::chrono::steady_clock::now();
    d.windows->present_preferences_window();
    if (!run_main_loop_until([&] { return d.shell.is_mapped("preferences"); }, 30s)) state.SkipWithError("not shown");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_FirstWindowShown)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HiddenWindowBack(benchmark::State& state) {
  if (!open_display()) {
    state.SkipWithError("no display");
    return;
  }
  auto& d = desktop();
  d.windows->present_preferences_window();
  run_main_loop_until([&] { return d.shell.is_mapped("preferences"); }, 30s);
  for (auto _ : state) {
    d.shell.hide("preferences");
    // Wait for the unmapping before starting the clock: a window still mapped would satisfy the
    // next wait at once and give a near-zero time.
    run_main_loop_until([&] { return !d.shell.is_mapped("preferences"); }, 5s);
    const auto start = std::chrono::steady_clock::now();
    d.windows->present_preferences_window();
    if (!run_main_loop_until([&] { return d.shell.is_mapped("preferences"); }, 5s)) state.SkipWithError("not shown");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_HiddenWindowBack)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
