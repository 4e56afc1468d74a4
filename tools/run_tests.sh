#!/usr/bin/env bash
# Build and run every test twice: a plain build, then one under AddressSanitizer and
# UndefinedBehaviorSanitizer with leak checking; then the threaded tests under
# ThreadSanitizer. Fails when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

run() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" "${generator[@]}" "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs"
}

echo "== plain build"
run build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZIZI_TESTS=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan -DCMAKE_BUILD_TYPE=Debug -DRUZIZI_SANITIZE=ON -DRUZIZI_TESTS=ON
echo "== ThreadSanitizer build of the threaded tests"
cmake -S "$root" -B "$root/build-tsan" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZIZI_TSAN=ON -DRUZIZI_TESTS=ON >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target ruzizi_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -R '^Concurrency\.'
