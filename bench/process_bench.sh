#!/usr/bin/env bash
# Whole-process figures of the converter on a small and on the largest MOD:
# wall time against cp of the same file, instructions under callgrind, peak memory.
#
#   bench/process_bench.sh [build-folder]    (default: build-rel, a Release build
#                                             configured with -DRUZIZI_BENCH=ON)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
ruzizi=$build/ruzizi
generator=$build/bench/make_bench_mod
for program in "$ruzizi" "$generator"; do
    [[ -x $program ]] || { echo "missing $program: build with -DRUZIZI_BENCH=ON" >&2; exit 1; }
done

# hyperfine, valgrind and GNU time are Debian packages; install what is missing.
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v valgrind >/dev/null || missing+=(valgrind)
[[ -x /usr/bin/time ]] || missing+=(time)
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "please install: ${missing[*]}" >&2
        exit 1
    fi
    apt-get install -y "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in small large; do
    "$generator" "$size" "$work/$size.mod"
done

printf '%-6s %10s %12s %12s %8s %14s %10s\n' module bytes ruzizi_ms cp_ms ratio instructions peak_KiB
for size in small large; do
    src=$work/$size.mod
    # Both write a new file on every run: replacing an existing file costs each of
    # them differently (a rename over it here, a truncation in cp), which is the file
    # system's work and not the converter's.
    hyperfine -N --warmup 20 --min-runs 100 --style none --export-csv "$work/$size.csv" \
        --prepare "rm -f $work/$size.orb $work/$size.copy" \
        "$ruzizi $src $work/$size.orb" "cp $src $work/$size.copy" >/dev/null 2>"$work/$size.hyperfine" ||
        { cat "$work/$size.hyperfine" >&2; exit 1; }
    # The CSV holds one row per command after its header, mean seconds in column 2.
    ruzizi_s=$(awk -F, 'NR == 2 { print $2 }' "$work/$size.csv")
    cp_s=$(awk -F, 'NR == 3 { print $2 }' "$work/$size.csv")

    valgrind --tool=callgrind --callgrind-out-file="$work/$size.callgrind" \
        "$ruzizi" "$src" "$work/$size.orb" >/dev/null 2>"$work/$size.valgrind"
    instructions=$(awk '/Collected :/ { print $NF }' "$work/$size.valgrind")

    peak=$( { /usr/bin/time -f %M "$ruzizi" "$src" "$work/$size.orb" >/dev/null; } 2>&1 )

    awk -v size="$size" -v bytes="$(stat -c %s "$src")" -v r="$ruzizi_s" -v c="$cp_s" \
        -v ins="$instructions" -v peak="$peak" 'BEGIN {
            printf "%-6s %10d %12.3f %12.3f %8.2f %14d %10d\n", size, bytes, r * 1000, c * 1000, r / c, ins, peak
        }'
done
echo "targets: ratio <= 1.3; instructions < 500000 (small), < 45000000 (large); peak < 8192 KiB"
if [[ -n ${KEEP_PROFILES:-} ]]; then
    mkdir -p "$KEEP_PROFILES"
    cp "$work"/*.callgrind "$KEEP_PROFILES"/
    echo "callgrind profiles kept in $KEEP_PROFILES (callgrind_annotate FILE)"
fi
