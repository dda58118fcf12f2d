#!/usr/bin/env bash
# The three desktop pages loaded in the shell's WebKitGTK web view on a display of their own (Xvfb):
# bench_pages_webkit, median of VURN_PAGE_LOADS loads (10) per page. Exits 1 when a median misses
# its goal, 2 when the pages could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
[ -x "$build/bench/bench_pages_webkit" ] || { echo "could not measure: $build/bench/bench_pages_webkit is not built" >&2; exit 2; }
[ -d "$build/ui/dist" ] || { echo "could not measure: the pages are not built ($build/ui/dist)" >&2; exit 2; }
. "$top/bench/xvfb.sh"
export WEBKIT_DISABLE_DMABUF_RENDERER=1
rc=0
HOME="$work" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" "$build/bench/bench_pages_webkit" "$@" || rc=$?
case $rc in
  0|1|2) exit $rc ;;
  *) echo "could not measure: bench_pages_webkit ended with $rc" >&2; exit 2 ;;
esac
