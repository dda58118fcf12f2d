#!/usr/bin/env bash
# Stream translation beside its Node peer, in one run: bench_translation's Anthropic rows (the
# chat-completions event streams of $VURN_BENCH_DATA translated into Anthropic events, read in
# 16 KiB slices and split after each blank line) and the same streams, read the same way,
# through the OpenAI-to-Anthropic stream translator of the npm package @musistudio/llms 1.0.53
# (bench/translation_node.mjs). The package is installed from the npm registry into the build
# folder ($build/bench_node), never into the repository. The two run in turn, VURN_BENCH_ROUNDS
# rounds (3), and each row's figure is the median over the rounds of the peer's time per stream
# over ours, in CPU time (each process's own, so that other work on the machine weighs less) and
# in wall time.
#
#   bench/translation_node.sh            (or scripts/bench translation_node)
#
# Goal: at least 10x the peer's speed in CPU time on every row. Exits 1 when a row misses it, 2
# when something could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs node npm
data=${VURN_BENCH_DATA:-/work/shared/bench-data}
rounds=${VURN_BENCH_ROUNDS:-3}
peer=@musistudio/llms
version=1.0.53
goal=10
ours=$build/bench/bench_translation
[ -x "$ours" ] || cannot_measure "$ours is not built (scripts/build bench_translation)"
[ -f "$data/chat-stream-2000.sse" ] || cannot_measure "no recorded streams in $data (set VURN_BENCH_DATA)"

modules=$build/bench_node
installed=$(node -p "try { require('$modules/node_modules/$peer/package.json').version } catch { '' }")
if [ "$installed" != "$version" ]; then
  mkdir -p "$modules"
  [ -f "$modules/package.json" ] || echo '{"private": true}' >"$modules/package.json"
  (cd "$modules" && npm install --no-audit --no-fund --ignore-scripts --loglevel=error "$peer@$version" >&2) ||
    cannot_measure "npm could not install $peer@$version"
fi

rows='^AnthropicEvents_(ToolCalls|Text)_(16KiB|BlankLine)Reads'
for round in $(seq "$rounds"); do
  # Ours: <row> <ms per stream> <CPU ms per stream>, from the csv rows.
  "$ours" --benchmark_filter="$rows" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 { gsub(/"/, "", $1); sub(/\/.*/, "", $1); print $1, $3, $4 }' >"$tmp/ours.$round"
  VURN_BENCH_ROWS="$rows" node "$top/bench/translation_node.mjs" "$modules" "$data" |
    awk '/^AnthropicEvents_/ { print $1, $2, $3 }' >"$tmp/peer.$round"
  [ "$(wc -l <"$tmp/ours.$round")" -eq 4 ] || cannot_measure "bench_translation gave no figures"
  [ "$(wc -l <"$tmp/peer.$round")" -eq 4 ] || cannot_measure "the Node peer gave no figures"
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-42s %12s %12s %12s %12s %9s %9s\n' row "ours ms" "ours CPU ms" "peer ms" "peer CPU ms" "x (CPU)" "x (wall)"
for row in AnthropicEvents_ToolCalls_16KiBReads AnthropicEvents_Text_16KiBReads \
  AnthropicEvents_ToolCalls_BlankLineReads AnthropicEvents_Text_BlankLineReads; do
  figure() {  # side column
    cat "$tmp/$1".* | awk -v r="$row" -v c="$2" '$1 == r { print $c }' | median
  }
  ratio() {  # column
    for round in $(seq "$rounds"); do
      paste -d' ' <(awk -v r="$row" -v c="$1" '$1 == r { print $c }' "$tmp/peer.$round") \
        <(awk -v r="$row" -v c="$1" '$1 == r { print $c }' "$tmp/ours.$round")
    done | awk '{ print $1 / $2 }' | median
  }
  cpu_x=$(ratio 3)
  printf '%-42s %12.3f %12.3f %12.3f %12.3f %8.1fx %8.1fx\n' "$row" "$(figure ours 2)" "$(figure ours 3)" \
    "$(figure peer 2)" "$(figure peer 3)" "$cpu_x" "$(ratio 2)"
  awk -v x="$cpu_x" -v g="$goal" 'BEGIN { exit !(x < g) }' && below_goal=1
done
echo "goal: at least ${goal}x $peer $version's speed (CPU time) on every row; medians of $rounds rounds"
exit "$below_goal"
