#!/usr/bin/env bash
# Whole-process figures of the converter on the generated modules of every format
# and on the corpus modules over 100 KB: instructions under callgrind against the
# cheaper of the peer loaders, wall time against cp of the same file, peak memory.
#
#   bench/process_bench.sh [build-folder]    (default: build-rel, a Release build
#                                             configured with -DRUZIZI_BENCH=ON)
#   ONLY=pattern   measure only the files whose name matches the pattern
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
ruzizi=$build/ruzizi
generator=$build/bench/make_bench_files
alternate=$build/bench/alternate_runs
for program in "$ruzizi" "$generator" "$alternate"; do
    [[ -x $program ]] || { echo "missing $program: build with -DRUZIZI_BENCH=ON" >&2; exit 1; }
done
# The peer loaders are built only where their libraries are installed.
peers=()
for peer in peer_xmp peer_openmpt; do
    [[ -x $build/bench/$peer ]] && peers+=("$build/bench/$peer")
done

# valgrind and GNU time are Debian packages; install what is missing.
missing=()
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
mkdir "$work/in"
"$generator" "$work/in" >/dev/null
find "$root/tests/corpus" -type f -size +100k -exec cp {} "$work/in/" \;

# Instructions of one whole run of a program on the file; 0 when a peer refuses it
# (the converter's own refusals count: they are results like any other).
instructions() {
    local status=0
    valgrind --tool=callgrind --callgrind-out-file="$work/$1.$2.callgrind" "${@:3}" >/dev/null 2>"$work/valgrind.txt" ||
        status=$?
    if [[ $status != 0 && $2 != ruzizi ]]; then
        echo 0
        return
    fi
    awk '/Collected :/ { print $NF }' "$work/valgrind.txt"
}

printf '%-34s %10s %12s %12s %6s %12s %6s %10s %8s %9s %9s\n' \
    file bytes ruzizi_instr peer_instr ratio peer ruzizi_ms cp_ms wall/cp in_target peak_KiB
for src in "$work"/in/*; do
    name=$(basename "$src")
    [[ -z ${ONLY:-} || $name == *$ONLY* ]] || continue
    mine=$(instructions "$name" ruzizi "$ruzizi" "$src" "$work/out.orb")
    best=0 best_peer=none
    for peer in "${peers[@]}"; do
        n=$(instructions "$name" "$(basename "$peer")" "$peer" "$src")
        # A peer that refuses the file does not count.
        if [[ $n != 0 ]] && { [[ $best == 0 ]] || ((n < best)); }; then
            best=$n best_peer=$(basename "$peer")
        fi
    done
    # Both write a new file on every run: replacing an existing file costs each of
    # them differently (a rename over it here, a truncation in cp), which is the file
    # system's work and not the converter's. The two run by turns, so that both meet
    # the same stretches of a shared machine; the medians of 40 runs each.
    read -r ruzizi_s cp_s < <("$alternate" 40 "$work/out.orb" "$work/out.copy" \
        -- "$ruzizi" "$src" "$work/out.orb" -- cp "$src" "$work/out.copy")
    rm -f "$work/out.orb"
    # A module the converter refuses still counts; time then adds a line of its own.
    peak=$( { /usr/bin/time -f %M "$ruzizi" "$src" "$work/out.orb" >/dev/null || true; } 2>&1 | tail -1)
    awk -v name="$name" -v bytes="$(stat -c %s "$src")" -v mine="$mine" -v best="$best" -v peer="$best_peer" \
        -v r="$ruzizi_s" -v c="$cp_s" -v peak="$peak" 'BEGIN {
            ratio = best > 0 ? sprintf("%.3f", mine / best) : "-"
            printf "%-34s %10d %12d %12d %6s %12s %6.2f %10.2f %8.2f %9s %9d\n", name, bytes, mine, best, ratio, peer,
                r * 1000, c * 1000, r / c, r <= 1.3 * c || r <= c + 0.001 ? "yes" : "no", peak
        }'
done
echo "targets: instructions <= 0.25 x the best peer; wall time <= 1.3 x cp or <= cp + 1 ms; peak <= 8192 KiB"
if [[ -n ${KEEP_PROFILES:-} ]]; then
    mkdir -p "$KEEP_PROFILES"
    cp "$work"/*.callgrind "$KEEP_PROFILES"/ 2>/dev/null || true
    echo "callgrind profiles kept in $KEEP_PROFILES (callgrind_annotate FILE)"
fi
