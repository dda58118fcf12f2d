#!/usr/bin/env bash
# A test program leaves nothing in the home of whoever runs it: desktop tests that start Xvfb,
# openbox, WebKit's processes and a session bus run with HOME naming an empty folder, which is
# still empty afterwards, and the home the program made for itself under the temporary folder is
# gone once it has ended.
#   own_home_test.sh <test_desktop>
set -euo pipefail
program=$1
home=$(mktemp -d)
tmp=$(mktemp -d)
trap 'rm -rf "$home" "$tmp"' EXIT
if ! HOME=$home TMPDIR=$tmp "$program" \
    --gtest_filter='BubbleShape.*:DesktopShell.WindowsCarryTheApplicationIcon:SystemColorScheme.*' \
    >"$tmp/log" 2>&1; then
  cat "$tmp/log"
  echo "the desktop tests failed"
  exit 1
fi
left=$(find "$home" -mindepth 1)
if [ -n "$left" ]; then
  echo "left in the caller's home:"
  echo "$left"
  exit 1
fi
homes=$(find "$tmp" -maxdepth 1 -name 'vurn-test-home-*')
if [ -n "$homes" ]; then
  echo "the test program's own home was left behind: $homes"
  exit 1
fi
echo "nothing left in the caller's home"
