#include "core/telemetry/gpu_watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "core/runtime/child.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace gw = vurn_core::telemetry::gpu_watch;
namespace rt = vurn_core::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vurn_test::eventually;

// A fake nvidia-smi in `dir` that prints `lines` and then runs `then` ("exit" or a long sleep).
void fake_smi(const fs::path& dir, const std::string& lines, const std::string& then) {
  const auto p = dir / "nvidia-smi";
  vurn_test::put(p, "#!/bin/sh\n[ \"$1\" = --query-gpu=index,utilization.gpu ] || exit 3\nprintf '" + lines +
                        "'\n" + then + "\n");
  fs::permissions(p, fs::perms::owner_all);
}

void card(const fs::path& drm, const std::string& name, const std::string& busy) {
  vurn_test::put(drm / name / "device/gpu_busy_percent", busy);
}

}  // namespace

TEST(GpuWatchNvml, BusiestDeviceFromTheLoadedLibrary) {
  const struct {
    const char* devices;
    bool loads;
    float figure;
  } cases[] = {
      {"30,90", true, 90},          // the busiest GPU
      {"30,fail,20", true, 30},     // a failing device is left out
      {"120", true, 100},           // capped at 100
      {"fail", true, -1},           // no call succeeded
      {"nohandle,55", true, 55},    // only devices with a handle are asked
      {"nohandle", false, -1},      // no handle at all: not loaded
      {"", false, -1},              // no device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    vurn_test::ScopedEnv devices("FAKE_NVML_DEVICES", std::string(c.devices));
    auto nvml = gw::load_nvml(vurn_test::built::fake_nvml());
    ASSERT_EQ(nvml != nullptr, c.loads);
    if (nvml) EXPECT_EQ(nvml->utilisation(), c.figure);
  }
  vurn_test::ScopedEnv devices("FAKE_NVML_DEVICES", std::string("10"));
  vurn_test::ScopedEnv init("FAKE_NVML_INIT", std::string("fail"));
  EXPECT_EQ(gw::load_nvml(vurn_test::built::fake_nvml()), nullptr);
  EXPECT_EQ(gw::load_nvml("/nonexistent/libnvidia-ml.so.1"), nullptr);
}

TEST(GpuWatchDrm, LargestValidCardFigure) {
  vurn_test::TempDir dir;
  const auto drm = dir / "drm";
  card(drm, "card0", "7\n");
  card(drm, "card1", "55");
  card(drm, "card0-DP-1", "99");   // a connector
  card(drm, "renderD128", "98");   // a render node
  card(drm, "card2", "101");       // out of range
  card(drm, "card3", "busy");      // not a number
  EXPECT_EQ(gw::read_drm_gpu_busy(drm), 55.0F);
  EXPECT_FALSE(gw::read_drm_gpu_busy(dir / "missing").has_value());
  vurn_test::TempDir none;
  card(none.path(), "card0", "-1");
  EXPECT_FALSE(gw::read_drm_gpu_busy(none.path()).has_value());

  for (const auto& [name, is_card] : std::vector<std::pair<const char*, bool>>{
           {"card0", true}, {"card12", true}, {"card", false}, {"card0-HDMI-A-1", false}, {"card1a", false},
           {"renderD128", false}, {"xcard0", false}}) {
    EXPECT_EQ(gw::is_drm_card_name(name), is_card) << name;
  }
}

TEST(GpuWatchSmi, CyclesOfLines) {
  gw::CycleReader r;
  const struct {
    const char* line;
    std::optional<float> figure;
  } lines[] = {
      {"0, 10", 10},
      {"1, 80", 80},
      {"0, 20", 20},          // the index did not grow: a new cycle
      {"1, [N/A]", 20},       // not a number: the cycle's figure stays
      {"0, [N/A]", -1},       // a new cycle with no reading yet
      {"no comma", std::nullopt},
      {"x, 5", std::nullopt},
      {" +1 , 33.5 ", 33.5},
      {"2, 101", 33.5},       // out of range
      {"3, nan", 33.5},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line);
    EXPECT_EQ(r.feed(l.line), l.figure);
  }
}

TEST(GpuWatchSmi, WatchThreadStoresEachLineAndReapsItsChild) {
  vurn_test::TempDir dir;
  fake_smi(dir.path(), "0, 10\\r\\n1, 80\\n0, 20\\n", "exit 0");
  rt::ManualClock clock;
  auto state = std::make_shared<gw::WatchState>(clock, (dir / "nvidia-smi").string());
  state->generation = 1;
  std::thread t([state] { gw::run_nvidia_smi_query(state, 1); });
  t.join();
  std::lock_guard lock(state->mu);
  EXPECT_EQ(state->value, 20.0F);
  EXPECT_EQ(state->updated_at, clock.now());
  EXPECT_EQ(state->finished, 1u);
  EXPECT_FALSE(state->child.has_value());

  // A program that can't start still ends its generation.
  auto broken = std::make_shared<gw::WatchState>(clock, (dir / "missing-smi").string());
  std::thread u([broken] { gw::run_nvidia_smi_query(broken, 3); });
  u.join();
  EXPECT_EQ(broken->finished, 3u);
  EXPECT_FALSE(broken->updated_at.has_value());
}

TEST(GpuWatchSmi, FreshForFifteenSecondsRestartedAtMostOncePerMinute) {
  vurn_test::TempDir dir;
  // Each start notes its pid, prints one line and then enough more output that the watch must have
  // read (and stored) the line before the note "<pid>.stored" can be written; then it hangs.
  const auto p = dir / "nvidia-smi";
  vurn_test::put(p,
                 "#!/bin/sh\n[ \"$1\" = --query-gpu=index,utilization.gpu ] || exit 3\n"
                 "here=$(dirname \"$0\")\n"
                 "echo $$ >> \"$here/starts\"\n"
                 "printf '0, 42\\n'\n"
                 "head -c 300000 /dev/zero | tr '\\0' x\n"
                 "echo\n"
                 ": > \"$here/$$.stored\"\n"
                 "exec sleep 1000\n");
  fs::permissions(p, fs::perms::owner_all);
  auto starts = [&] {
    std::vector<pid_t> pids;
    std::istringstream in(vurn_test::slurp(dir / "starts"));
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  };
  rt::ManualClock clock;
  gw::GpuWatch watch(clock, p.string());

  // A read that starts the watch waits on the clock (50 ms at a time) for the first value: the
  // test lets each wait end once the child's line is stored.
  auto first_read = [&](std::size_t start) {
    std::atomic<bool> done{false};
    float got = -2;
    std::thread reader([&] {
      got = watch.read();
      done = true;
    });
    EXPECT_TRUE(eventually([&] {
      const auto pids = starts();
      return pids.size() == start && fs::exists(dir / (std::to_string(pids.back()) + ".stored"));
    }));
    EXPECT_TRUE(eventually([&] {
      if (!done && clock.sleepers() > 0) clock.advance(50ms);
      return done.load();
    }));
    reader.join();
    return got;
  };
  EXPECT_EQ(first_read(1), 42.0F);
  ASSERT_EQ(starts().size(), 1u);
  const pid_t first_child = starts()[0];
  EXPECT_FALSE(rt::process_gone(first_child)) << "the watch keeps its child running";

  clock.advance(14s);
  EXPECT_EQ(watch.read(), 42.0F);  // still fresh: no new watch
  clock.advance(2s);
  EXPECT_EQ(watch.read(), -1.0F);  // stale, but the last start was 16 s ago
  EXPECT_EQ(starts().size(), 1u);

  // 60 s after the start the hung child is killed and a new watch started.
  clock.advance(45s);
  EXPECT_EQ(first_read(2), 42.0F);
  EXPECT_TRUE(rt::process_gone(first_child));
  const auto pids = starts();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[1], first_child);
  EXPECT_FALSE(rt::process_gone(pids[1]));
}

TEST(GpuWatchSmi, ChildDiesWithTheThreadThatStartedIt) {
  pid_t pid = -1;
  std::thread t([&] {
    rt::ChildCommand cmd;
    cmd.program = "sleep";
    cmd.args = {"1000"};
    cmd.parent_death_signal = SIGKILL;
    auto c = rt::spawn_child(cmd);
    ASSERT_TRUE(c.has_value());
    pid = c->pid();  // not killed when the handle goes: the command did not ask for that
  });
  t.join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return rt::process_gone(pid); }));
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

  rt::ChildCommand missing;
  missing.program = "/nonexistent/program";
  missing.parent_death_signal = SIGKILL;
  EXPECT_FALSE(rt::spawn_child(missing).has_value());
}

TEST(GpuSources, CombineTheMainFigureWithTheDrmOne) {
  vurn_test::TempDir dir;
  const auto drm = dir / "drm";
  card(drm, "card0", "95");
  vurn_test::ScopedEnv path("PATH", dir.path().string());  // no nvidia-smi here
  vurn_test::ScopedEnv devices("FAKE_NVML_DEVICES", std::string("30,60"));

  vurn_core::runtime::ManualClock clock;
  gw::GpuProbe probe;
  probe.drm_folder = drm;
  probe.nvml_file = vurn_test::built::fake_nvml();
  gw::GpuSources both(clock, probe);
  EXPECT_EQ(both.figure(), 95.0F) << "the card's figure is the larger";
  card(drm, "card0", "12");
  EXPECT_EQ(both.figure(), 60.0F) << "the library's busiest device is";

  probe.drm_folder = dir / "no-drm";
  probe.load_library = false;
  gw::GpuSources nothing(clock, probe);
  EXPECT_EQ(nothing.figure(), -1.0F) << "no library, no nvidia-smi on the PATH, no card";
}
