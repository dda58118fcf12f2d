// Each built page in the shell's own web view (WebKitGTK), loaded again and again in a fresh window
// once the web process runs: from the window's creation to its load finished (the window shown),
// and to the page's first contentful paint (the Paint Timing entry, also given from navigation
// start). A scripted dispatcher answers at once. Medians of VURN_PAGE_LOADS loads (10) per page;
// goals: load finished within 500 ms of the window's creation and first contentful paint within
// 300 ms of navigation. Exits 0 when every median meets its goal, 1 when one misses, 2 when a page
// could not be measured. Needs a display: bench/pages_webkit.sh starts Xvfb for it.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ui/shell.hpp"
#include "core/json/parse.hpp"
#include "core/status/json.hpp"
#include "core/status/records.hpp"

namespace {

using namespace tessaryn::ui;
using namespace std::chrono_literals;
namespace st = vurn_core::status;

constexpr double kLoadGoalMs = 500;
constexpr double kPaintGoalMs = 300;

// `status` answers the setup window a device still to set up and the other windows a running agent
// with one model, as the Chromium benchmark's fixtures do; `prompt_view` an invitation; the rest null.
class PageDispatcher final : public CommandDispatcher {
 public:
  PageDispatcher() {
    first_run_.hostname = "bench.lan";
    snapshot_.phase = st::Phase::Idle;
    snapshot_.hostname = "bench.lan";
    snapshot_.device = st::DeviceView{"0f3a9c1e-bench", std::nullopt};
    snapshot_.transport_connected = true;
    st::ModelView m;
    m.pipeline_id = "qwen3-4b";
    m.model_name = "Qwen3-4B-Q4_K_M.gguf";
    m.installed = true;
    m.size_bytes = 2'497'280'000;
    snapshot_.models.push_back(std::move(m));
  }
  void dispatch(Invocation invocation, Reply reply) override {
    if (invocation.cmd == "status") {
      reply.resolve(st::to_json(invocation.window == "setup" ? first_run_ : snapshot_));
    } else if (invocation.cmd == "prompt_view") {
      reply.resolve(*vurn_core::json::parse(
          R"({"app":"claude","name":"Claude","step":"invite","lasts":"always","dont_ask":false,"reason":null,)"
          R"("restart":null,"host":null,"session":true})"));
    } else {
      reply.resolve(vurn_core::json::Value());
    }
  }

 private:
  st::StatusSnapshot first_run_;  // phase needs_setup
  st::StatusSnapshot snapshot_;
};

struct Page {
  const char* label;
  const char* path;
  int width, height;
  bool bubble;
};
constexpr Page kPages[] = {
    {"setup", "setup.html", 860, 600, false},
    {"preferences", "app.html", 860, 720, false},
    {"connect-prompt", "connect-prompt.html", 420, 203, true},
};

struct Sample {
  double load_ms = 0;                  // window created to load finished
  std::optional<double> paint_ms;      // window created to first contentful paint
  std::optional<double> paint_nav_ms;  // navigation start to first contentful paint
};

struct Desktop {
  AppContext context = build_app_context(AssetProvider::built_in(), "2.5.3");
  PageDispatcher dispatcher;
  std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("vurn-bench-pages-" + std::to_string(::getpid()));
  Shell shell{{&context, data / "data", data / "cache", &dispatcher}};
  ~Desktop() {
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

std::map<std::string, std::vector<Sample>>& samples() {
  static std::map<std::string, std::vector<Sample>> s;
  return s;
}
std::vector<std::string>& failures() {
  static std::vector<std::string> f;
  return f;
}

double epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// The page's first contentful paint: its start from navigation and the navigation's own start
// (performance.timeOrigin, epoch milliseconds); none when the engine gives no such entry in time.
std::optional<std::pair<double, double>> first_paint(Shell& shell, const std::string& label) {
  std::optional<vurn_core::Result<std::string, vurn_core::CoreError>> out;
  shell.call(label,
             "const seen = () => performance.getEntriesByName('first-contentful-paint')[0];"
             "for (let i = 0; i < 100 && !seen(); i++) await new Promise((r) => setTimeout(r, 20));"
             "const e = seen();"
             "return JSON.stringify(e ? [e.startTime, performance.timeOrigin] : null);",
             {}, [&](auto r) { out = std::move(r); });
  if (!run_main_loop_until([&] { return out.has_value(); }, 10s) || !*out) return std::nullopt;
  auto text = vurn_core::json::parse(**out);
  if (!text || !text->is_string()) return std::nullopt;
  auto pair = vurn_core::json::parse(text->as_string());
  if (!pair || !pair->is_array() || pair->size() != 2) return std::nullopt;
  const auto start = (*pair)[0].get_double();
  const auto origin = (*pair)[1].get_double();
  if (!start || !origin) return std::nullopt;
  return std::pair{*start, *origin};
}

// One load of the page in a window of its own; none when it did not finish loading.
std::optional<Sample> load_once(const Page& page) {
  auto& shell = desktop().shell;
  WindowOptions o;
  o.label = page.label;
  o.title = "Tessaryn Vurn";
  o.page = page.path;
  o.width = page.width;
  o.height = page.height;
  o.resizable = false;
  o.bubble = page.bubble;
  o.show_after.reset();  // shown on its load finished only
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  if (!shell.open_window(std::move(o))) return std::nullopt;
  const bool loaded = run_main_loop_until([&] { return shell.is_visible(page.label); }, 30s);
  Sample s;
  s.load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (loaded) {
    if (auto paint = first_paint(shell, page.label)) {
      s.paint_nav_ms = paint->first;
      s.paint_ms = paint->second + paint->first - epoch_ms(wall);
    }
  }
  shell.close(page.label);
  run_main_loop_until([&] { return !shell.has_window(page.label); }, 5s);
  if (!loaded) return std::nullopt;
  return s;
}

void BM_PageLoad(benchmark::State& state, const Page& page) {
  if (!open_display()) {
    state.SkipWithError("no display");
    failures().push_back(std::string(page.label) + ": no display");
    return;
  }
  // The web process starts with the first window of the process: that load is not counted.
  static bool warm = false;
  if (!warm) {
    warm = true;
    if (auto first = load_once(kPages[0])) {
      std::printf("first window of the process (web process starting), setup.html: load finished %.1f ms\n",
                  first->load_ms);
    }
  }
  for (auto _ : state) {
    auto s = load_once(page);
    if (!s) {
      state.SkipWithError("the page did not finish loading");
      failures().push_back(std::string(page.label) + ": did not finish loading");
      return;
    }
    state.SetIterationTime(s->load_ms / 1000.0);
    samples()[page.path].push_back(*s);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* loads_text = std::getenv("VURN_PAGE_LOADS");
  const int loads = loads_text ? std::max(1, std::atoi(loads_text)) : 10;
  for (const Page& page : kPages) {
    benchmark::RegisterBenchmark((std::string("BM_PageLoad/") + page.path).c_str(), BM_PageLoad, page)
        ->Iterations(loads)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  bool measured = failures().empty();
  bool met = true;
  for (const Page& page : kPages) {
    const auto& s = samples()[page.path];
    if (s.empty()) {
      measured = false;
      continue;
    }
    std::vector<double> load, paint, paint_nav;
    for (const auto& x : s) {
      load.push_back(x.load_ms);
      if (x.paint_ms) paint.push_back(*x.paint_ms);
      if (x.paint_nav_ms) paint_nav.push_back(*x.paint_nav_ms);
    }
    const double load_median = median(load);
    std::printf(
        "%-20s load finished: median %.1f ms after the window's creation (min %.1f, max %.1f, %zu loads)\n",
        page.path, load_median, *std::min_element(load.begin(), load.end()),
        *std::max_element(load.begin(), load.end()), load.size());
    met = met && load_median <= kLoadGoalMs;
    if (paint.size() != s.size()) {
      std::printf("%-20s first contentful paint: not reported by the web view\n", page.path);
      measured = false;
      continue;
    }
    const double paint_nav_median = median(paint_nav);
    std::printf(
        "%-20s first contentful paint: median %.1f ms from navigation, %.1f ms after the window's creation\n",
        page.path, paint_nav_median, median(paint));
    met = met && paint_nav_median <= kPaintGoalMs;
  }
  for (const auto& f : failures()) std::printf("could not measure: %s\n", f.c_str());
  if (!measured) return 2;
  std::printf(met ? "goal met: load finished within %.0f ms and first contentful paint within %.0f ms\n"
                  : "goal missed: load finished within %.0f ms or first contentful paint within %.0f ms\n",
              kLoadGoalMs, kPaintGoalMs);
  return met ? 0 : 1;
}
