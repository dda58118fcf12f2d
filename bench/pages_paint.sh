#!/usr/bin/env bash
# First contentful paint of the three desktop pages in headless Chromium (median of 10 loads each),
# from the build folder's ui/dist: scripts/bench pages_paint. Exits 1 when a median misses its goal,
# 2 when the pages could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
command -v node >/dev/null || { echo "could not measure: node is not installed" >&2; exit 2; }
[ -d "$build/ui/dist" ] || { echo "could not measure: $build/ui/dist is not built" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
VURN_WEB_DIST="$build/ui/dist" node "$top/app/web/bench/paint.mjs" | tee "$out" || rc=$?
[ "$rc" = 0 ] && exit 0
# The script's own verdict; any other failure means nothing was measured.
grep -q "^goal missed" "$out" && exit 1
echo "could not measure: the page benchmark failed" >&2
exit 2
