#!/usr/bin/env bash
# The batch form against copying: the test corpus and a generated set (make_batch_set:
# 100 files of each generated format at a tenth of the benchmark shapes) converted
# with one `ruzizi -o`, copied with one `cp`, and converted by a shell loop of single
# runs, side by side.
#
#   bench/batch_bench.sh [build-folder]    (default: build-rel, a Release build
#                                           configured with -DRUZIZI_BENCH=ON)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
ruzizi=$build/ruzizi
generator=$build/bench/make_batch_set
for program in "$ruzizi" "$generator"; do
    [[ -x $program ]] || { echo "missing $program: build with -DRUZIZI_BENCH=ON" >&2; exit 1; }
done
if ! command -v hyperfine >/dev/null; then
    [[ $(id -u) -eq 0 ]] || { echo "please install: hyperfine" >&2; exit 1; }
    apt-get install -y hyperfine >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/set"
cp "$root"/tests/corpus/*.* "$work/set/"
rm -f "$work/set/README.md"
"$generator" "$work/set" 100
files=("$work"/set/*)
bytes=$(cat "${files[@]}" | wc -c)
printf '%d files, %d bytes, %d processors\n' "${#files[@]}" "$bytes" "$(nproc)"

printf '%s\n' "${files[@]}" >"$work/list"
cat >"$work/loop.sh" <<LOOP
while IFS= read -r f; do
    name=\${f##*/}
    "$ruzizi" "\$f" "$work/out/\${name%.*}.orb" >/dev/null || true
done <"$work/list"
LOOP

# The converter makes its folder itself; the copy needs it made in its prepare step.
# Some corpus files fail on purpose (truncated, unknown types): exit status 1 is expected.
hyperfine -N -i --warmup 3 --min-runs 10 --style none --export-csv "$work/batch.csv" \
    --prepare "rm -rf $work/out" \
    "$ruzizi -q -o $work/out ${files[*]}" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err" >&2; exit 1; }
hyperfine -N --warmup 3 --min-runs 10 --style none --export-csv "$work/cp.csv" \
    --prepare "sh -c 'rm -rf $work/out && mkdir $work/out'" \
    "cp ${files[*]} $work/out" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err" >&2; exit 1; }
hyperfine -N --warmup 1 --min-runs 5 --style none --export-csv "$work/loop.csv" \
    --prepare "sh -c 'rm -rf $work/out && mkdir $work/out'" \
    "bash $work/loop.sh" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err" >&2; exit 1; }

# Each CSV holds one row per command after its header, mean seconds in column 2.
batch_s=$(awk -F, 'NR == 2 { print $2 }' "$work/batch.csv")
cp_s=$(awk -F, 'NR == 2 { print $2 }' "$work/cp.csv")
loop_s=$(awk -F, 'NR == 2 { print $2 }' "$work/loop.csv")
printf '%-22s %10s %10s\n' command mean_ms vs_cp
for row in "cp:$cp_s" "ruzizi -o:$batch_s" "loop of single runs:$loop_s"; do
    name=${row%%:*}
    seconds=${row##*:}
    awk -v n="$name" -v s="$seconds" -v c="$cp_s" 'BEGIN { printf "%-22s %10.1f %10.2f\n", n, s * 1000, s / c }'
done
awk -v b="$batch_s" -v l="$loop_s" 'BEGIN { printf "loop / batch: %.1f\n", l / b }'
