#!/usr/bin/env bash
# First contentful paint of the three desktop pages in headless Chromium (median of 10 loads each),
# from the build folder's ui/dist: scripts/bench pages_paint.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
VURN_WEB_DIST="$build/ui/dist" exec node "$top/app/web/bench/paint.mjs"
