#!/usr/bin/env bash
# scripts/check-change on a made-up repository: a clean change passes; a badly formatted line, a
# clang-tidy finding on a changed line and a function grown past 120 lines each fail it; a finding
# on a line the change did not touch does not.
#   check_change_test.sh <repository top> <scratch folder>
set -euo pipefail
top=$1
work=$2/check_change
rm -rf "$work"
mkdir -p "$work/scripts" "$work/core" "$work/build"
cp "$top/.clang-format" "$top/.clang-tidy" "$work/"
cp "$top/scripts/check-change" "$top/scripts/long-functions" "$work/scripts/"
cd "$work"
# The made-up repository's own build folder, whatever build the suite runs in.
export VURN_BUILD_DIR="$work/build"
git init -q
git config user.email t@example.invalid
git config user.name t
cat >build/compile_commands.json <<JSON
[{"directory": "$work", "command": "clang++-16 -std=c++20 -c core/a.cpp", "file": "$work/core/a.cpp"}]
JSON
# An old finding (a suspicious semicolon) that no change here touches.
cat >core/a.cpp <<'CPP'
int old(int x) {
  if (x > 1);
  return x;
}
CPP
git add core/a.cpp
git commit -q -m start

failures=0
expect() {
  local want=$1 text=$2 name=$3 out rc=0
  out=$(scripts/check-change HEAD 2>&1) || rc=$?
  if [ "$rc" != "$want" ] || ! grep -q -- "$text" <<<"$out"; then
    echo "FAILED: $name: exit $rc (want $want), output:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

printf 'int added(int y) { return y + 1; }\n' >>core/a.cpp
expect 0 "formatted, no tidy findings" "a clean change beside an old finding"

printf 'int  badly (int y){return y;}\n' >>core/a.cpp
expect 1 "format (git clang-format-16" "a badly formatted line"

git checkout -q core/a.cpp
printf 'int suspicious(int y) {\n  if (y > 2);\n  return y;\n}\n' >>core/a.cpp
expect 1 "bugprone-suspicious-semicolon" "a finding on a changed line"

git checkout -q core/a.cpp
{
  printf 'int grown(int y) {\n'
  for i in $(seq 1 119); do printf '  y += %d;\n' "$i"; done
  printf '  return y;\n}\n'
} >>core/a.cpp
expect 1 "core/a.cpp:5: grown is 122 lines" "a function over 120 lines"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "check-change: every case as expected"
