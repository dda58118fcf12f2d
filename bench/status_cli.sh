#!/usr/bin/env bash
# How fast a command starts, each figure beside its floor measured in the same run and the same way:
#   - `tessaryn --version`'s CPU time (user + system) against `/bin/true`'s (goal: within 2x), with
#     the page faults of each run beside /bin/true's and, where valgrind is installed, the
#     instructions of one run of each (callgrind, on a stripped copy: valgrind can't read the
#     built program's debug information), which say where a start's time goes when timings swing;
#   - `tessaryn status --json` answered by a live agent (`tessaryn run` on a temporary root, its
#     engines not installed and Brennix unreachable), from process start to exit, against a `curl`
#     of the same agent's /healthz (goal: within 1.2x);
#   - `status --json` with no agent at all (the not-running line), for the record;
#   - the agent's own start: `tessaryn run` on a fresh root until /healthz answers (reported, to be
#     compared between builds: it must not get slower).
# Usage: bench/status_cli.sh [runs]   (VURN_BENCH_BIN picks another program, for a before/after)
# Each program is measured as a copy in the benchmark's temporary folder (see below).
# Exits 1 when a goal is missed, 2 when something could not be measured.
set -euo pipefail
trap 'echo "could not measure: a command failed (line $LINENO)" >&2; exit 2' ERR
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=${VURN_BENCH_BIN:-$build/app/tessaryn}
runs=${1:-200}
command -v curl >/dev/null || { echo "could not measure: curl is not installed" >&2; exit 2; }
[ -x "$bin" ] || { echo "could not measure: $bin is not built" >&2; exit 2; }
live=$(mktemp -d /tmp/vurn-bench-status.XXXXXX)
idle=$(mktemp -d /tmp/vurn-bench-status.XXXXXX)
starts=$(mktemp -d /tmp/vurn-bench-status.XXXXXX)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$live" "$idle" "$starts"' EXIT
# The program is measured as a copy, written as an installed one is (`service install`, an update):
# the linker's own output file, written through a mapping, starts measurably slower than a copy of
# the same bytes (0.2-0.3 ms more CPU in the same sitting), which would make two builds' figures
# depend on which was linked last.
cp "$bin" "$starts/tessaryn"
bin=$starts/tessaryn

export TESSARYN_API_BASE=http://127.0.0.1:9 TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9
TESSARYN_ROOT=$live TESSARYN_SERVE_PORT=$port "$bin" run >/dev/null 2>&1 &
pid=$!
for _ in $(seq 500); do
  if "$bin" --root "$live" status --json 2>/dev/null | grep -q '"running": true'; then break; fi
  sleep 0.02
done
"$bin" --root "$live" status --json | grep -q '"running": true' || { echo "could not measure: the agent did not answer" >&2; exit 2; }
curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null || { echo "could not measure: /healthz did not answer" >&2; exit 2; }

rc=0
python3 - "$bin" "$live" "$idle" "$starts" "$port" "$runs" <<'PY' || rc=$?
import http.client, os, resource, signal, socket, statistics, subprocess, sys, time
bin, live, idle, starts, port, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
healthz = f"http://127.0.0.1:{port}/healthz"

def run(argv):
    """Wall time and CPU time (user + system) of one run, in ms, and its page faults."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = (time.perf_counter() - t0) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        print(f"could not measure: {' '.join(argv)} failed", file=sys.stderr)
        sys.exit(2)
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt + usage.ru_majflt

def instructions(argv):
    """Instructions of one run under callgrind (None without valgrind)."""
    try:
        p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    counted = [l.split(":")[1].strip() for l in p.stderr.splitlines() if "Collected :" in l]
    return int(counted[-1]) if counted else None

cases = [
    ("--version", [bin, "--version"]),
    ("/bin/true", ["/bin/true"]),
    ("status --json, live agent", [bin, "--root", live, "status", "--json"]),
    ("curl /healthz", ["curl", "-fsS", "-o", "/dev/null", healthz]),
    ("status --json, no agent", [bin, "--root", idle, "status", "--json"]),
]
wall = {name: [] for name, _ in cases}
faults = {name: [] for name, _ in cases}
cpu = {name: [] for name, _ in cases}
for _ in range(runs):  # interleaved, so that the machine's moods fall on every case alike
    for name, argv in cases:
        w, c, f = run(argv)
        wall[name].append(w)
        cpu[name].append(c)
        faults[name].append(f)

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    n = s.getsockname()[1]
    s.close()
    return n

def healthy(p):
    try:
        c = http.client.HTTPConnection("127.0.0.1", p, timeout=0.2)
        c.request("GET", "/healthz")
        return c.getresponse().status == 200
    except OSError:
        return False

# The agent's start, on a fresh root each time: from exec to the first answer of /healthz.
start_times = []
for i in range(max(5, min(20, runs // 10))):
    p = free_port()
    env = dict(os.environ, TESSARYN_ROOT=os.path.join(starts, str(i)), TESSARYN_SERVE_PORT=str(p))
    t0 = time.perf_counter()
    agent = subprocess.Popen([bin, "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not healthy(p):
        if agent.poll() is not None or time.perf_counter() - t0 > 10:
            print("could not measure: an agent did not start", file=sys.stderr)
            agent.kill()
            sys.exit(2)
        time.sleep(0.001)
    start_times.append((time.perf_counter() - t0) * 1000)
    agent.send_signal(signal.SIGTERM)
    try:
        agent.wait(timeout=10)
    except subprocess.TimeoutExpired:
        agent.kill()
        agent.wait()

def line(name, t, unit):
    t = sorted(t)
    print(f"{name:28s} {unit:4s} median {statistics.median(t):7.2f} ms  p95 {t[max(0, int(len(t) * 0.95) - 1)]:7.2f} ms  "
          f"mean {statistics.fmean(t):7.2f} ms  ({len(t)} runs)")

med = lambda t: statistics.median(t)
line("--version", cpu["--version"], "cpu")
line("/bin/true (floor)", cpu["/bin/true"], "cpu")
line("--version", wall["--version"], "wall")
line("status --json, live agent", wall["status --json, live agent"], "wall")
line("curl /healthz (floor)", wall["curl /healthz"], "wall")
line("status --json, no agent", wall["status --json, no agent"], "wall")
line("agent start to /healthz", start_times, "wall")

print(f"--version page faults: median {med(faults['--version']):.0f}, /bin/true's {med(faults['/bin/true']):.0f} "
      f"({med(faults['--version']) / max(med(faults['/bin/true']), 1):.2f}x)")
stripped = os.path.join(starts, "tessaryn-stripped")
if subprocess.run(["strip", "-o", stripped, bin], stderr=subprocess.DEVNULL).returncode == 0:
    ours, floor = instructions([stripped, "--version"]), instructions(["/bin/true"])
    if ours and floor:
        print(f"--version instructions: {ours / 1e6:.2f} M, /bin/true's {floor / 1e6:.2f} M ({ours / floor:.1f}x)")
    else:
        print("--version instructions: not counted (valgrind is not installed or failed)")

missed = False
version_ratio = med(cpu["--version"]) / max(med(cpu["/bin/true"]), 1e-6)
status_ratio = med(wall["status --json, live agent"]) / med(wall["curl /healthz"])
print(f"--version CPU / /bin/true CPU: {version_ratio:.2f}x (goal: within 2x)")
print(f"status --json / curl /healthz: {status_ratio:.2f}x (goal: within 1.2x)")
if version_ratio > 2:
    print("below goal: --version takes more than twice /bin/true's CPU time")
    missed = True
if status_ratio > 1.2:
    print("below goal: status --json takes more than 1.2x a curl of /healthz")
    missed = True
sys.exit(1 if missed else 0)
PY
exit "$rc"
