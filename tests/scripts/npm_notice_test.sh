#!/usr/bin/env bash
# The project's npm calls print no notice of a newer npm: scripts/deps' install of the pages'
# packages and the build's npm step, each in a made-up tree with a stand-in npm first on PATH.
# The stand-in prints a notice as npm does (whatever the log level) unless it is turned off, as
# npm takes it: the --no-update-notifier flag, --update-notifier=false, or
# npm_config_update_notifier=false in the environment.
#   npm_notice_test.sh <repository top> <scratch folder> <cmake>
set -euo pipefail
top=$1
work=$2/npm_notice
cmake=$3
rm -rf "$work"
mkdir -p "$work/bin"
unset CI npm_config_update_notifier NPM_CONFIG_UPDATE_NOTIFIER

cat >"$work/bin/npm" <<'SH'
#!/bin/sh
echo "$*" >>"$NPM_CALLS"
notify=yes
for a in "$@"; do
  case "$a" in --no-update-notifier | --update-notifier=false) notify=no ;; esac
done
case "${npm_config_update_notifier:-}${NPM_CONFIG_UPDATE_NOTIFIER:-}" in false) notify=no ;; esac
if [ "$1" = ci ]; then mkdir -p node_modules && : >node_modules/.package-lock.json; fi
if [ "$notify" = yes ]; then
  printf 'npm notice\nnpm notice New major version of npm available! 9.2.0 -> 11.0.0\n' >&2
  printf 'npm notice Changelog: <https://github.com/npm/cli/releases/tag/v11.0.0>\n' >&2
  printf 'npm notice To update run: npm install -g npm@11.0.0\nnpm notice\n' >&2
fi
SH
# Every Debian package counts as installed, so scripts/deps goes straight to its npm part; an
# apt-get or sudo call would fail the case.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
shift 2
for p in "$@"; do echo "$p install ok installed"; done
SH
printf '#!/bin/sh\necho "unexpected: $0 $*"\nexit 1\n' >"$work/bin/apt-get"
cp "$work/bin/apt-get" "$work/bin/sudo"
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH"

# A made-up tree with the pages' lock file and no node_modules yet.
tree() {
  mkdir -p "$1/app/web"
  cp "$top/app/web/package.json" "$top/app/web/package-lock.json" "$top/app/web/CMakeLists.txt" "$1/app/web/"
}

failures=0
check() {
  local name=$1 out=$2 calls=$3
  if ! grep -q '^ci ' "$calls" 2>/dev/null; then
    echo "FAILED: $name: npm ci was not run; output:"
    echo "$out"
    failures=$((failures + 1))
  elif grep -q 'npm notice' <<<"$out"; then
    echo "FAILED: $name: npm's update notice was printed; npm was called with: $(cat "$calls")"
    echo "$out"
    failures=$((failures + 1))
  fi
}

# scripts/deps, as scripts/run and scripts/test call it.
tree "$work/deps"
mkdir -p "$work/deps/scripts"
cp "$top/scripts/deps" "$work/deps/scripts/"
export NPM_CALLS="$work/deps.calls"
out=$("$work/deps/scripts/deps" 2>&1) || out="$out (exit $?)"
check "scripts/deps" "$out" "$NPM_CALLS"

# The build's npm step, run on its own in a project that holds only the pages' build file.
tree "$work/build-src"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(pages NONE)\nset(VURN_TESTS OFF)\nadd_subdirectory(app/web)\n' \
  >"$work/build-src/CMakeLists.txt"
export NPM_CALLS="$work/build.calls"
if out=$("$cmake" -S "$work/build-src" -B "$work/build" -G Ninja 2>&1); then
  out=$("$cmake" --build "$work/build" --target ui/npm-ci.stamp 2>&1) || out="$out (exit $?)"
fi
check "the build's npm step" "$out" "$NPM_CALLS"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "no npm call printed its update notice"
