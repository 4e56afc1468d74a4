#!/usr/bin/env bash
# Build the libFuzzer targets with clang and run each for a while, seeded from the
# module corpus, the regression inputs and the example.
# Usage: tools/fuzz.sh [seconds per target] [target ...]
# Everything goes under build-fuzz/: the fuzz build (build-fuzz/build), the converter
# that makes the ORB seeds (build-fuzz/seed), the working corpora and the logs.
# Findings land in build-fuzz/findings/<target>/; add each as a regression input
# under tests/regress/<format>/ with a row in tests/regress/regress_test.cpp.
# Builds with the generator CMake picks (CMAKE_GENERATOR chooses another) and JOBS
# parallel jobs (default: every processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
corpus="$root/tests/corpus"
[ -d "$corpus" ] || echo "corpus folder missing: $corpus; seeding from the regression inputs and the example" >&2

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
fuzz_tree="$root/build-fuzz/build"
seed_tree="$root/build-fuzz/seed"
cmake -S "$root" -B "$fuzz_tree" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZIZI_FUZZ=ON -DRUZIZI_TESTS=OFF >/dev/null
cmake --build "$fuzz_tree" -j "$jobs" >/dev/null
# The readers' targets and their formats' extensions come from the readers' table.
mapfile -t reader_lines < <("$fuzz_tree/fuzz/reader_targets")
[ ${#targets[@]} -gt 0 ] || targets=(convert player $(printf '%s\n' "${reader_lines[@]}" | awk '{ print $1 }'))
cmake -S "$root" -B "$seed_tree" -DRUZIZI_TESTS=OFF >/dev/null
cmake --build "$seed_tree" -j "$jobs" --target ruzizi >/dev/null

work="$root/build-fuzz/work"
mkdir -p "$work"
seed() {  # seed <target> <extensions...>
  local dir="$work/$1"; shift
  mkdir -p "$dir"
  for ext in "$@"; do
    if [ -d "$corpus" ]; then find "$corpus" -maxdepth 1 -iname "*.$ext" -exec cp -n {} "$dir/" \;; fi
    if [ "$ext" = mod ]; then cp -n "$root/examples/example.mod" "$dir/"; fi
  done
  [ -d "$root/tests/regress" ] && find "$root/tests/regress" -type f ! -name '*.cpp' -exec cp -n {} "$dir/" \; || true
}
all_extensions=$(printf '%s\n' "${reader_lines[@]}" | awk '{ for (i = 2; i <= NF; ++i) if ($i != "orb") print $i }')
# shellcheck disable=SC2086
seed convert $all_extensions
# shellcheck disable=SC2086
seed player $all_extensions
for line in "${reader_lines[@]}"; do
  # shellcheck disable=SC2086
  seed $line
done
mkdir -p "$work/orb"
for f in "$work/convert"/*; do
  "$seed_tree/ruzizi" "$f" "$work/orb/$(basename "$f").orb" >/dev/null 2>&1 || true
done
cp -n "$work/orb/"*.orb "$work/convert/" 2>/dev/null || true
cp -n "$work/orb/"*.orb "$work/player/" 2>/dev/null || true

run_target() {  # run_target <target>: 0 when it ended without a finding
  local t=$1
  mkdir -p "$root/build-fuzz/findings/$t"
  "$fuzz_tree/fuzz/${t}_fuzz" "$work/$t" -dict="$root/fuzz/dict/$t.dict" \
      -max_total_time="$seconds" -rss_limit_mb=512 -timeout=10 -max_len=400000 \
      -artifact_prefix="$root/build-fuzz/findings/$t/" -print_final_stats=1 2>"$root/build-fuzz/$t.log"
}

# The targets run side by side, no more of them at once than there are processors: a
# target's time limit for one input counts wall-clock time, and a machine shared by
# more targets than processors would turn slow inputs into false timeouts. Each
# reports its executions when it is done.
slots=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  run_target "$t" & pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result="FINDING: see build-fuzz/$t.log and build-fuzz/findings/$t/"; status=1; fi
  runs=$(grep -E 'stat::number_of_executed_units' "$root/build-fuzz/$t.log" | awk '{print $2}' || true)
  echo "$t: ${runs:-?} executions in ${seconds}s: $result"
done
exit $status
