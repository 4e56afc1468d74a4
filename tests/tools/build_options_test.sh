#!/usr/bin/env bash
# The defaults a packager meets: without GoogleTest the tests are left out, saying so;
# ruzizi is linked dynamically unless asked; Python is needed by its one test alone.
# Usage: build_options_test.sh SOURCE_ROOT GENERATOR CXX_COMPILER
set -euo pipefail
source=$1 generator=$2 compiler=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- configure said:"; cat "$work/out"; exit 1; }
configure() {  # configure TREE ARGS...
  local tree=$work/$1; shift
  cmake -S "$source" -B "$tree" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" "$@" > "$work/out" 2>&1 ||
    fail "configure with $* failed"
}
cached() { sed -n "s/^$2:[A-Z]*=//p" "$work/$1/CMakeCache.txt"; }

configure no-gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
grep -q 'GoogleTest not found: the tests are not built (RUZIZI_TESTS=OFF)' "$work/out" || fail "no line about GoogleTest"
[ "$(cached no-gtest RUZIZI_TESTS)" = OFF ] || fail "RUZIZI_TESTS is $(cached no-gtest RUZIZI_TESTS) without GoogleTest"
[ "$(cached no-gtest RUZIZI_STATIC_EXE)" = OFF ] || fail "RUZIZI_STATIC_EXE is not OFF by default"

configure no-python -DRUZIZI_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
grep -q 'Python 3 not found: the test docs_orb_reader is not built' "$work/out" || fail "no line about Python"
[ "$(cached no-python RUZIZI_TESTS)" = ON ] || fail "the tests went with Python"
echo "build option checks passed"
