#!/usr/bin/env bash
# Build and run every test, warnings as errors: the default g++ build, a Release g++
# build, a build under AddressSanitizer and UndefinedBehaviorSanitizer with leak
# checking, the threaded tests under ThreadSanitizer, and a clang build. Fails when any
# build or test fails. JOBS sets the parallel jobs (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS=$jobs
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

configure() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" "${generator[@]}" -DRUZIZI_WERROR=ON -DRUZIZI_TESTS=ON "$@" >/dev/null
}
run() {
  local dir=$1; shift
  configure "$dir" "$@"
  cmake --build "$root/$dir" -j "$jobs"
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs"
}

echo "== default build (g++)"
run build-test -DCMAKE_CXX_COMPILER=g++
echo "== Release build (g++)"
run build-release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug -DRUZIZI_SANITIZE=ON
# clang: g++ 12 reports a false -Warray-bounds in the track tests under ThreadSanitizer.
echo "== ThreadSanitizer build of the threaded tests (clang)"
configure build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZIZI_TSAN=ON
cmake --build "$root/build-tsan" -j "$jobs" --target ruzizi_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -R '^Concurrency\.'
echo "== clang build"
run build-clang -DCMAKE_CXX_COMPILER=clang++
