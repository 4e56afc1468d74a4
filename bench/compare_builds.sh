#!/usr/bin/env bash
# Converts every corpus module, cut copies of them and every generated benchmark
# module with two builds of the converter and compares the ORB bytes and the console output of each pair.
#
#   bench/compare_builds.sh REFERENCE-BUILD CANDIDATE-BUILD
#
# Both folders hold a `ruzizi` executable; the candidate's also bench/make_bench_files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
reference=$(cd "$1" && pwd)/ruzizi
candidate=$(cd "$2" && pwd)/ruzizi
generator=$(cd "$2" && pwd)/bench/make_bench_files
for program in "$reference" "$candidate" "$generator"; do
    [[ -x $program ]] || { echo "missing $program" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/generated"
"$generator" "$work/generated" >/dev/null
# Cut copies of the corpus modules, so that records cut short fail alike too.
mkdir "$work/cut"
for src in "$root"/tests/corpus/*; do
    [[ $src != *.md ]] || continue
    size=$(stat -c %s "$src")
    name=$(basename "$src")
    for keep in $((size / 8)) $((size / 4)) $((size / 2)) $((size * 3 / 4)) $((size - 1)); do
        head -c "$keep" "$src" >"$work/cut/$keep-$name"
    done
done

compared=0 differ=0
for src in "$root"/tests/corpus/* "$work"/generated/* "$work"/cut/*; do
    [[ -f $src && $src != *.md ]] || continue
    status=0
    # The same target name for both, so the console lines match where they name it.
    # Standard output and the exit status are compared; standard error, where the
    # system's reasons go in lines of their own, may gain lines between builds.
    "$reference" "$src" "$work/out.orb" >"$work/want.txt" 2>/dev/null || status=$?
    echo "exit $status" >>"$work/want.txt"
    [[ -f $work/out.orb ]] && mv "$work/out.orb" "$work/want.orb" || rm -f "$work/want.orb"
    status=0
    "$candidate" "$src" "$work/out.orb" >"$work/got.txt" 2>/dev/null || status=$?
    echo "exit $status" >>"$work/got.txt"
    [[ -f $work/out.orb ]] && mv "$work/out.orb" "$work/got.orb" || rm -f "$work/got.orb"
    compared=$((compared + 1))
    if ! cmp -s "$work/want.txt" "$work/got.txt"; then
        echo "console differs: $src"
        diff "$work/want.txt" "$work/got.txt" | head -5
        differ=$((differ + 1))
    elif [[ -f $work/want.orb || -f $work/got.orb ]] && ! cmp -s "$work/want.orb" "$work/got.orb"; then
        echo "ORB differs: $src"
        differ=$((differ + 1))
    fi
done
echo "$compared modules compared, $differ differ"
[[ $differ -eq 0 ]]
