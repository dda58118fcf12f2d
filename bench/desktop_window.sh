#!/usr/bin/env bash
# The desktop's window timings on a display of their own (Xvfb): bench_desktop_window (first window
# of the process and a hidden one brought back), then `tessaryn run` on a fresh root until its
# setup window is shown, five times. Goals: 1 s, 100 ms (the mean of its 20) and 2 s (the median
# of the five). Then bench_desktop_start, three sittings: the program's memory in the tray alone
# (goal: at most 50 MiB), with preferences open and after it closed (WebKit's processes gone
# within 30 s of the close, and the program back within twice its size in the tray alone), and from
# a start to its first window painted (a fresh root's setup, a registered root's preferences)
# beside MiniBrowser's painted page in the same sitting, the floor (goal: the median no slower
# than the floor's). Last, once, the preferences window opened and closed 20 times (about 12
# minutes): the program's memory after the last close within 10 % of the figure after the first. VURN_TESSARYN names another program to
# measure (an earlier build, for a before figure). Ports come from a fixed range from
# VURN_BENCH_PORT (19021) on. Exits 1 when a figure misses its goal, 2 when something could not be
# measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
port_base=${VURN_BENCH_PORT:-19021}
. "$top/bench/xvfb.sh"
cannot_measure() {
  echo "could not measure: $*" >&2
  exit 2
}
trap 'echo "could not measure: a command failed (line $LINENO)" >&2; exit 2' ERR
[ -x "$build/bench/bench_desktop_window" ] || cannot_measure "$build/bench/bench_desktop_window is not built"
[ -x "$build/bench/bench_desktop_start" ] || cannot_measure "$build/bench/bench_desktop_start is not built"
program=${VURN_TESSARYN:-$build/app/tessaryn}
[ -x "$program" ] || cannot_measure "$program is not built"
minibrowser=${VURN_MINIBROWSER:-$(ls /usr/lib/*/webkit2gtk-4.1/MiniBrowser 2>/dev/null | head -n1)}
[ -x "$minibrowser" ] || cannot_measure "WebKitGTK's MiniBrowser isn't installed (libwebkit2gtk-4.1-0 carries it)"
for p in 0 1; do
  if (echo >"/dev/tcp/127.0.0.1/$((port_base + p))") 2>/dev/null; then cannot_measure "port $((port_base + p)) is taken"; fi
done

"$build/bench/bench_desktop_window" --benchmark_out="$work/window.json" --benchmark_out_format=json ||
  cannot_measure "bench_desktop_window ended with $?"

echo "tessaryn run to the setup window shown, fresh root:"
for i in 1 2 3 4 5; do
  root="$work/root-$i"
  mkdir -p "$root/home"
  start=$(date +%s%N)
  HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" XDG_DATA_HOME="$root/home/.local/share" \
    TESSARYN_ROOT="$root" TESSARYN_LOG=debug TESSARYN_SERVE_PORT=$port_base \
    TESSARYN_LLM_BACKEND_PORT=$((port_base + 1)) TESSARYN_LLAMA_SERVER_BASE_PORT=$((port_base + 10)) \
    TESSARYN_API_BASE=http://127.0.0.1:9 TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 "$program" run 2>/dev/null &
  pid=$!
  shown=0
  for _ in $(seq 6000); do  # 30 s
    if grep -q "window shown page=setup" "$root/logs/agent.log" 2>/dev/null; then shown=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  end=$(date +%s%N)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  [ "$shown" = 1 ] || cannot_measure "run $i never showed its setup window (see $root/logs)"
  echo "  run $i: $(((end - start) / 1000000)) ms"
  echo $(((end - start) / 1000000)) >>"$work/runs"
done

for sitting in 1 2 3; do
  # A session bus of its own, as a desktop session has, for the tray.
  VURN_TESSARYN=$program VURN_MINIBROWSER=$minibrowser VURN_BENCH_PORT=$port_base \
    dbus-run-session -- "$build/bench/bench_desktop_start" --benchmark_filter='^BM_(Memory|StartToPaintedWindow)/' \
    --benchmark_out="$work/start-$sitting.json" --benchmark_out_format=json \
    >/dev/null || cannot_measure "bench_desktop_start ended with $?"
done
echo "the preferences window opened and closed 20 times, after each close:"
VURN_TESSARYN=$program VURN_BENCH_PORT=$port_base \
  dbus-run-session -- "$build/bench/bench_desktop_start" --benchmark_filter='^BM_MemoryOverCycles/' \
  --benchmark_out="$work/cycles.json" --benchmark_out_format=json 2>&1 >/dev/null | sed -n 's/^close/  close/p' ||
  cannot_measure "bench_desktop_start's cycles ended with an error"

rc=0
python3 - "$work/window.json" "$work/runs" "$work/cycles.json" "$work"/start-*.json <<'PY' || rc=$?
import json, statistics, sys
rows = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
runs = [float(l) for l in open(sys.argv[2])]
figures = []
for name, goal in (("BM_FirstWindowShown", 1000), ("BM_HiddenWindowBack", 100)):
    b = rows.get(name)
    if b is None or b.get("error_occurred"):
        print(f"could not measure: {name}: {b.get('error_message', 'no row') if b else 'no row'}", file=sys.stderr)
        sys.exit(2)
    figures.append((name, b["real_time"], goal))
figures.append(("tessaryn run to the setup window (median)", statistics.median(runs), 2000))
missed = False
for name, ms, goal in figures:
    print(f"{name:44s} {ms:8.1f} ms (goal: at most {goal} ms)")
    if ms > goal:
        print(f"below goal: {name} is {ms:.1f} ms (goal: at most {goal} ms)")
        missed = True

# Three sittings of bench_desktop_start: each figure's median and spread (lowest to highest).
sittings = {}
for path in sys.argv[4:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            print(f"could not measure: {b['name']}: {b.get('error_message')}", file=sys.stderr)
            sys.exit(2)
        for key, value in b.items():
            if key.endswith(("_mib", "_s", "_ms", "_processes")):
                sittings.setdefault((b["name"].split("/iterations")[0], key), []).append(float(value))
def line(label, values, unit):
    print(f"{label:44s} {statistics.median(values):8.1f} {unit} (spread {min(values):.1f}-{max(values):.1f})")
    return statistics.median(values)
print("three sittings, median and spread:")
memory = {key: values for (name, key), values in sittings.items() if name.startswith("BM_Memory")}
tray = line("in the tray alone, RSS", memory["tray_rss_mib"], "MiB")
line("preferences open, RSS", memory["open_rss_mib"], "MiB")
line("preferences open, all processes (PSS)", memory["open_all_pss_mib"], "MiB")
closed = line("closed, RSS", memory["closed_rss_mib"], "MiB")
line("  of it WebKit's libraries", memory["closed_webkit_rss_mib"], "MiB")
line("  of it the GL driver WebKit opened", memory["closed_gl_rss_mib"], "MiB")
ended = line("web processes gone after the close", memory["web_end_after_close_s"], "s")
if tray > 50:
    print(f"below goal: in the tray alone the program holds {tray:.1f} MiB (goal: at most 50 MiB)")
    missed = True
if closed > 2 * tray:
    print(f"below goal: after its window closed the program holds {closed:.1f} MiB"
          f" (goal: at most twice the {tray:.1f} MiB of the tray alone)")
    missed = True
if min(memory["web_end_after_close_s"]) < 0:
    print("below goal: WebKit's processes still ran 60 s after the window closed (goal: gone within 30 s)")
    missed = True
elif ended > 30:
    print(f"below goal: WebKit's processes outlived the closed window by {ended:.1f} s (goal: at most 30 s)")
    missed = True
painted = {name.split("start:")[1]: values for (name, key), values in sittings.items() if key == "painted_ms"}
floor = line("MiniBrowser, start to painted page (floor)", painted["0"], "ms")
for arg, label in (("1", "tessaryn run, fresh root: setup painted"), ("2", "tessaryn run: preferences painted")):
    ours = line(label, painted[arg], "ms")
    if ours > floor:
        print(f"below goal: {label} is {ours:.1f} ms (floor: {floor:.1f} ms)")
        missed = True
cycles = json.load(open(sys.argv[3]))["benchmarks"]
if not cycles or cycles[0].get("error_occurred"):
    print(f"could not measure: the open and close cycles: {cycles[0].get('error_message') if cycles else 'no row'}",
          file=sys.stderr)
    sys.exit(2)
first, last = cycles[0]["first_close_rss_mib"], cycles[0]["last_close_rss_mib"]
print(f"{'closed after the 1st cycle, RSS':44s} {first:8.1f} MiB")
print(f"{'closed after the 20th cycle, RSS':44s} {last:8.1f} MiB (goal: at most {first * 1.1:.1f} MiB)")
print(f"{'  anonymous memory, 1st and 20th':44s} {cycles[0]['first_close_anonymous_mib']:8.1f} MiB"
      f" {cycles[0]['last_close_anonymous_mib']:.1f} MiB")
if last > first * 1.1:
    print(f"below goal: after 20 cycles the closed program holds {last:.1f} MiB (goal: within 10 % of {first:.1f} MiB)")
    missed = True
sys.exit(1 if missed else 0)
PY
exit "$rc"
