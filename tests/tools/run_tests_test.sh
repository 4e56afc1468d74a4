#!/usr/bin/env bash
# tools/run_tests.sh before it builds: what a stage needs and lacks is named in one
# apt-get line (exit 1, nothing built) when the script may not install it, and a stage
# that only wants what is missing is skipped with its line, which fails a CI run.
# The machine is made to look so by a PATH of its own: every program there is, less
# clang, sudo and the real id and pkg-config, with stand-ins for the build tools.
# Usage: run_tests_test.sh SOURCE_ROOT
set -euo pipefail
source=$1
[ -f /usr/include/gtest/gtest.h ] && [ -f /usr/include/gmock/gmock.h ] || { echo "GoogleTest is not in /usr/include: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shim() {  # shim DIR LIBOPENMPT(0|1)
  local dir=$1 have_openmpt=$2 tool
  mkdir -p "$dir"
  for tool in /usr/local/bin/* /usr/bin/* /bin/*; do
    case ${tool##*/} in clang*|sudo|id|pkg-config|cmake|ninja|g++|python3) continue ;; esac
    [ -e "$dir/${tool##*/}" ] || ln -s "$tool" "$dir/${tool##*/}"
  done
  # Stand-ins: they are asked whether they are there, and are never run.
  for tool in cmake ninja g++ python3; do printf '#!/bin/sh\nexit 99\n' > "$dir/$tool"; done
  printf '#!/bin/sh\n[ "$1" = -u ] && echo 1000 || exec /usr/bin/id "$@"\n' > "$dir/id"
  printf '#!/bin/sh\n[ "$*" = "--exists libopenmpt" ] && exit %s\nexit 0\n' "$((1 - have_openmpt))" > "$dir/pkg-config"
  chmod +x "$dir"/*
}
shim "$work/no-clang" 1
shim "$work/no-openmpt" 0  # and no clang either

fail() { echo "FAIL: $*"; echo "--- output:"; cat "$work/out"; exit 1; }
# run PATH_DIR ARGS...: status in $status, stdout and stderr in $work/out; as_ci=true
# runs it as CI does. Nothing else of this environment reaches it.
as_ci=""
run() {
  local dir=$1; shift
  status=0
  env -i HOME="$work" PATH="$dir" BUILD_ROOT="$work/trees" ${as_ci:+CI=true} bash "$source/tools/run_tests.sh" "$@" \
    > "$work/out" 2>&1 || status=$?
}

# clang missing, no way to install it: the line, exit 1, no tree.
run "$work/no-clang"
[ $status -eq 1 ] || fail "exit status $status, not 1, without clang"
grep -qx 'apt-get install clang' "$work/out" || fail "no 'apt-get install clang' line"
[ ! -e "$work/trees" ] || fail "a tree was made before the check"
run "$work/no-clang" --only nothing-such
[ $status -eq 255 ] || fail "an unknown stage gave $status, not 255"

# libopenmpt missing: the peer stage alone is skipped, with its line and in the summary.
run "$work/no-openmpt" --only peer
[ $status -eq 0 ] || fail "a skipped stage gave exit status $status"
grep -qx "libopenmpt not found: the player's peer comparison is skipped" "$work/out" || fail "no skip line"
grep -q '^skipped  peer: ' "$work/out" || fail "the summary does not name the skipped stage"
as_ci=true
run "$work/no-openmpt" --only peer
as_ci=""
[ $status -eq 1 ] || fail "under CI=true a skipped stage gave exit status $status, not 1"
# Both missing: one line for both, what is only wanted among it.
run "$work/no-openmpt"
[ $status -eq 1 ] || fail "exit status $status, not 1, without clang and libopenmpt"
grep -qx 'apt-get install clang pkg-config libopenmpt-dev' "$work/out" || fail "not one line for both"
run "$work/no-clang" --list
[ $status -eq 0 ] || fail "--list gave $status"
grep -q '^peer ' "$work/out" || fail "--list does not name the peer stage"
echo "run_tests.sh checks passed"
