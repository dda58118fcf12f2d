// The real program on a display of its own (bench/desktop_window.sh starts Xvfb and names the
// program in VURN_TESSARYN): its memory in the tray alone, with the preferences window open and
// after that window was closed, and how soon a start paints its first window beside WebKitGTK's
// own MiniBrowser showing a page, the floor (VURN_MINIBROWSER). A painted window is one whose web
// view holds a drawn page: text on a background, several colours, where a window not yet drawn
// is one colour. Each figure is a counter of its benchmark; one iteration each, a sitting.
// VURN_BENCH_LOGS names a folder that keeps each start's agent.log (at debug), its timeline.

#include <benchmark/benchmark.h>

// Before Xlib, whose macros (Bool, Status) would rename the project's own names.
#include "core/foundation/root.hpp"
#include "core/state/session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/desktop/x_window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A kB figure ("Rss:", "Pss:") of a process's smaps_rollup, in MiB; 0 when it is gone.
double rollup_mib(pid_t pid, const std::string& field) {
  std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// The RSS of a process's mappings whose file's name holds one of `names`, in MiB, from its smaps.
double files_rss_mib(pid_t pid, std::initializer_list<const char*> names) {
  std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  bool counted = false;
  double kib = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      counted = false;
      for (const char* name : names) counted = counted || line.find(name) != std::string::npos;
    } else if (counted && line.starts_with("Rss:")) {
      kib += std::stod(line.substr(4));
    }
  }
  return kib / 1024.0;
}

// The processes below `top` whose name starts with "WebKit", from one reading of /proc.
std::vector<pid_t> webkit_below(pid_t top) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(id)] = ppid;
    name[std::stoi(id)] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKit")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == top) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// An X connection that also holds the system tray's selection, as a panel with a tray does: the
// program then hides a closed window instead of minimising it.
struct Screen {
  Display* dpy = XOpenDisplay(nullptr);
  Window tray = None;
  Screen() {
    if (!dpy) return;
    // A window may go between a look and the next (a program ending, a page reloading): its
    // errors are no reason to end the benchmark.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    tray = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    XSetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False), tray, CurrentTime);
    XSync(dpy, False);
  }
  ~Screen() {
    if (dpy) XCloseDisplay(dpy);
  }

  std::string title(Window w) const { return vurn_test::utf8_title(dpy, w); }

  // A viewable top-level window whose title holds `needle` (a window manager's frames looked into).
  std::optional<Window> find(const std::string& needle) const {
    std::vector<Window> level{DefaultRootWindow(dpy)};
    for (int depth = 0; depth < 3; ++depth) {
      std::vector<Window> next;
      for (Window parent : level) {
        Window root = None, up = None, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, parent, &root, &up, &kids, &n)) continue;
        for (unsigned i = 0; i < n; ++i) {
          XWindowAttributes a;
          if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
          if (title(kids[i]).find(needle) != std::string::npos) {
            const Window found = kids[i];
            XFree(kids);
            return found;
          }
          next.push_back(kids[i]);
        }
        if (kids) XFree(kids);
      }
      level = std::move(next);
    }
    return std::nullopt;
  }

  // Whether the window's area below `skip_top` pixels shows a drawn page (at least three colours
  // on a sampling grid).
  bool painted(Window w, int skip_top) const {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.height <= skip_top + 8) return false;
    XImage* image = XGetImage(dpy, w, 0, skip_top, a.width, a.height - skip_top, AllPlanes, ZPixmap);
    if (!image) return false;
    std::set<unsigned long> colours;
    for (int y = 0; y < image->height && colours.size() < 3; y += 3) {
      for (int x = 0; x < image->width && colours.size() < 3; x += 3) colours.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return colours.size() >= 3;
  }

  void ask_to_close(Window w) const { vurn_test::send_close_request(dpy, w); }
};

Screen& screen() {
  static Screen s;
  return s;
}

// The program on a root of its own below `dir`, with its home and the bench's ports.
struct Program {
  fs::path root;
  pid_t pid = -1;

  explicit Program(const fs::path& dir) : root(dir / "root") { fs::create_directories(root / "home"); }
  ~Program() { stop(); }

  std::vector<std::string> environment() const {
    const int port = std::stoi(env_or("VURN_BENCH_PORT", "19021"));
    const std::string home = (root / "home").string();
    std::vector<std::string> env = {"HOME=" + home,
                                    "XDG_CONFIG_HOME=" + home + "/.config",
                                    "XDG_DATA_HOME=" + home + "/.local/share",
                                    "XDG_CACHE_HOME=" + home + "/.cache",
                                    "TESSARYN_ROOT=" + root.string(),
                                    "TESSARYN_LOG=debug",
                                    "TESSARYN_SERVE_PORT=" + std::to_string(port),
                                    "TESSARYN_LLM_BACKEND_PORT=" + std::to_string(port + 1),
                                    "TESSARYN_LLAMA_SERVER_BASE_PORT=" + std::to_string(port + 10),
                                    "TESSARYN_API_BASE=http://127.0.0.1:9",
                                    "TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9"};
    for (const char* name : {"DISPLAY", "GDK_BACKEND", "NO_AT_BRIDGE", "PATH", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }

  void registered() {
    vurn_core::state::session::Session session;
    session.identity = {"d1", "key-secret", "http://127.0.0.1:9", std::string("bench"), std::nullopt};
    session.transport = {"zenoh", {"tcp/127.0.0.1:9"}, "", ""};
    (void)vurn_core::state::session::write_session(session, root);
  }
  void ask_for_preferences_at_start() {
    fs::create_directories(vurn_core::open_preferences_marker_path(root).parent_path());
    std::ofstream(vurn_core::open_preferences_marker_path(root)) << "";
  }

  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args, vars;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
      args.push_back(nullptr);
      vars.push_back(nullptr);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    return pid;
  }

  void run() { pid = spawn({env_or("VURN_TESSARYN", "tessaryn"), "run"}, environment()); }
  // A second start, which asks the running one for its window and ends.
  void open_window_again() const {
    const pid_t second = spawn({env_or("VURN_TESSARYN", "tessaryn")}, environment());
    int status = 0;
    ::waitpid(second, &status, 0);
  }
  bool log_has(const std::string& text) const {
    return slurp(vurn_core::logs_dir(root) / "agent.log").find(text) != std::string::npos;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(25ms);
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

template <typename F>
bool until(F done, std::chrono::milliseconds limit, std::chrono::milliseconds step = 5ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("vurn-bench-start-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(Clock::now().time_since_epoch().count()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The program started on a registered root and settled in the tray (the agent and the tray up,
// the start's work done); false, with the benchmark's error set, when it didn't start.
bool start_in_tray(Program& p, benchmark::State& state) {
  p.registered();
  p.run();
  if (!until([&] { return p.log_has("tessaryn daemon starting"); }, 30s)) {
    state.SkipWithError("the program did not start");
    return false;
  }
  std::this_thread::sleep_for(4s);
  return true;
}

// The preferences window asked for by a second start, as a person does, once its page has drawn;
// none, with the benchmark's error set, when it wasn't shown.
std::optional<Window> preferences_shown(const Program& p, benchmark::State& state) {
  p.open_window_again();
  std::optional<Window> window;
  if (!until([&] { return (window = screen().find("Tessaryn Vurn")) && screen().painted(*window, 0); }, 30s)) {
    state.SkipWithError("the preferences window was not shown");
    return std::nullopt;
  }
  return window;
}

// The tray alone, then the preferences window (asked for by a second start, as a person does),
// then closed: the program's own RSS each time, and beside it the proportional share of it and
// its web processes together; how long WebKit's processes outlive the closed window.
void BM_Memory(benchmark::State& state) {
  if (!screen().dpy) {
    state.SkipWithError("no display");
    return;
  }
  for (auto _ : state) {
    BenchDir dir;
    Program p(dir.path);
    const auto started = Clock::now();
    if (!start_in_tray(p, state)) return;
    state.counters["tray_rss_mib"] = rollup_mib(p.pid, "Rss:");
    state.counters["tray_web_processes"] = static_cast<double>(webkit_below(p.pid).size());

    const std::optional<Window> window = preferences_shown(p, state);
    if (!window) return;
    std::this_thread::sleep_for(3s);
    state.counters["open_rss_mib"] = rollup_mib(p.pid, "Rss:");
    double all = rollup_mib(p.pid, "Pss:");
    for (pid_t web : webkit_below(p.pid)) all += rollup_mib(web, "Pss:");
    state.counters["open_all_pss_mib"] = all;

    screen().ask_to_close(*window);
    const auto closed = Clock::now();
    const bool ended = until([&] { return webkit_below(p.pid).empty(); }, 60s, 50ms);
    state.counters["web_end_after_close_s"] = ended ? seconds_since(closed) : -1;
    std::this_thread::sleep_for(2s);
    state.counters["closed_rss_mib"] = rollup_mib(p.pid, "Rss:");
    // What of it the web views' libraries hold: WebKit's own, and the GL driver it opened.
    state.counters["closed_webkit_rss_mib"] = files_rss_mib(p.pid, {"libwebkit2gtk", "libjavascriptcoregtk"});
    state.counters["closed_gl_rss_mib"] =
        files_rss_mib(p.pid, {"libLLVM", "_dri.so", "libgallium", "libEGL_mesa"});
    state.SetIterationTime(seconds_since(started));
    p.stop();
  }
}
BENCHMARK(BM_Memory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The preferences window opened (by a second start) and closed, again and again: after each close,
// once WebKit's processes have ended, the program's RSS and its anonymous memory (what its heaps
// hold, without the mapped libraries). Counters for the first close and the last; every close's
// figures on standard error, one line each.
void BM_MemoryOverCycles(benchmark::State& state) {
  if (!screen().dpy) {
    state.SkipWithError("no display");
    return;
  }
  const auto cycles = static_cast<int>(state.range(0));
  for (auto _ : state) {
    BenchDir dir;
    Program p(dir.path);
    const auto started = Clock::now();
    if (!start_in_tray(p, state)) return;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      const std::optional<Window> window = preferences_shown(p, state);
      if (!window) return;
      std::this_thread::sleep_for(1s);
      screen().ask_to_close(*window);
      if (!until([&] { return webkit_below(p.pid).empty(); }, 90s, 50ms)) {
        state.SkipWithError("WebKit's processes outlived the closed window by 90 s");
        return;
      }
      std::this_thread::sleep_for(2s);
      const double rss = rollup_mib(p.pid, "Rss:"), anonymous = rollup_mib(p.pid, "Anonymous:");
      std::fprintf(stderr, "close %2d: RSS %.1f MiB, anonymous %.1f MiB\n", cycle, rss, anonymous);
      if (cycle == 1 || cycle == cycles) {
        const std::string when = cycle == 1 ? "first" : "last";
        state.counters[when + "_close_rss_mib"] = rss;
        state.counters[when + "_close_anonymous_mib"] = anonymous;
      }
    }
    state.SetIterationTime(seconds_since(started));
    p.stop();
  }
}
BENCHMARK(BM_MemoryOverCycles)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// From the start to its first window painted: a fresh root (setup, the first start), a registered
// one asked for preferences at start, and the floor, MiniBrowser on a page of text.
// The values are the benchmarks' arguments, which bench/desktop_window.sh reads by number.
enum class Start { Floor = 0, Setup = 1, Preferences = 2 };

void BM_StartToPaintedWindow(benchmark::State& state) {
  if (!screen().dpy) {
    state.SkipWithError("no display");
    return;
  }
  const auto kind = static_cast<Start>(state.range(0));
  for (auto _ : state) {
    BenchDir dir;
    Program p(dir.path);
    std::string needle = "Tessaryn Vurn";
    int skip_top = 0;
    pid_t floor = -1;
    if (kind == Start::Preferences) {
      p.registered();
      p.ask_for_preferences_at_start();
    }
    const fs::path page = dir.path / "floor.html";
    if (kind == Start::Floor) {
      std::ofstream(page) << "<!doctype html><title>Floor page</title><body style=\"font:15px sans-serif;"
                             "background:#f6f7f9;color:#1b1f24\"><h1>Preferences</h1><p>A page of text, "
                             "drawn.</p></body>";
      needle = "Floor page";
      skip_top = 80;  // its toolbar
    }
    const auto started = Clock::now();
    const auto started_wall = std::chrono::system_clock::now();
    if (kind == Start::Floor) {
      std::vector<std::string> env = p.environment();
      floor = Program::spawn({env_or("VURN_MINIBROWSER", "MiniBrowser"), "file://" + page.string()}, env);
    } else {
      p.run();
    }
    std::optional<Window> window;
    const bool shown =
        until([&] { return (window = screen().find(needle)) && screen().painted(*window, skip_top); }, 30s, 2ms);
    const double ms = seconds_since(started) * 1000;
    if (floor > 0) {
      ::kill(floor, SIGTERM);
      ::waitpid(floor, nullptr, 0);
    }
    p.stop();
    // The start's own timeline (its log at debug) kept for a look at where the time went.
    if (const char* keep = std::getenv("VURN_BENCH_LOGS"); keep && *keep && kind != Start::Floor) {
      std::error_code ec;
      fs::create_directories(keep, ec);
      // Named by when the start began (the log's own clock) and how long it took to paint.
      const auto began = std::chrono::duration_cast<std::chrono::microseconds>(started_wall.time_since_epoch());
      const auto name = std::string(kind == Start::Setup ? "setup" : "preferences") + "-began-" +
                        std::to_string(began.count()) + "us-painted-" + std::to_string(std::lround(ms)) + "ms.log";
      fs::copy_file(vurn_core::logs_dir(p.root) / "agent.log", fs::path(keep) / name, ec);
    }
    if (!shown) {
      state.SkipWithError("no painted window");
      return;
    }
    state.SetIterationTime(ms / 1000);
    state.counters["painted_ms"] = ms;
  }
}
BENCHMARK(BM_StartToPaintedWindow)
    ->ArgName("start")
    ->Arg(static_cast<int>(Start::Floor))
    ->Arg(static_cast<int>(Start::Setup))
    ->Arg(static_cast<int>(Start::Preferences))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
