#!/usr/bin/env bash
# CPU that orbplay takes while it plays in real time, in percent of one processor: the
# song goes to SDL's disk driver, which takes the frames at the pace a sound card would
# and writes them to /dev/null, so no sound card is needed. Beside it, the CPU of
# rendering the same length into a raw file as fast as it goes, and how many times real
# time that is.
#
#   bench/play_cpu.sh [BUILD-FOLDER] [SECONDS] [FILE...]
#
# BUILD-FOLDER is a Release build with SDL2 (default build-rel); SECONDS of each song
# are played (default 20); without FILEs, a 4-channel MOD and a 16-channel S3M of the
# corpus. Playing is the form without a terminal (standard input is /dev/null): the
# status block is not drawn.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-rel}
seconds=${2:-20}
shift $(( $# < 2 ? $# : 2 ))
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  corpus=$root/../shared/corpus
  [ -d "$corpus" ] || corpus=$root/tests/corpus
  files=("$corpus/m-sundance.mod" "$corpus/m-mm2flash.s3m")
fi
orbplay=$build/tools/orbplay
orbdump=$build/tools/orbdump
for tool in "$orbplay" "$orbdump"; do
  [ -x "$tool" ] || { echo "no $tool: build it first (cmake --build $build --target orbplay orbdump)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# user + system seconds of one command, from bash's own accounting of its children
cpu_of() {
  local TIMEFORMAT='%U %S %R'
  { time "$@" >/dev/null 2>&1 </dev/null; } 2>"$tmp/time"
  read -r user sys real <"$tmp/time"
  echo "$user $sys $real"
}

printf '%-28s %8s %8s %10s %10s %12s\n' file channels seconds "play CPU%" "wall s" "render x RT"
for f in "${files[@]}"; do
  channels=$("$orbdump" "$f" | sed -n 's/^Channels  : //p')
  read -r pu ps pr < <(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null cpu_of "$orbplay" --rate 44100 --seconds "$seconds" "$f")
  read -r ru rs rr < <(cpu_of "$orbplay" --rate 44100 --seconds "$seconds" "$f" "$tmp/out.raw")
  python3 - "$(basename "$f")" "$channels" "$seconds" "$pu" "$ps" "$pr" "$ru" "$rs" <<'PY'
import sys
name, ch, sec, pu, ps, pr, ru, rs = sys.argv[1:]
play_cpu = (float(pu) + float(ps)) / float(pr) * 100
render = float(ru) + float(rs)
print(f"{name:<28} {ch:>8} {sec:>8} {play_cpu:>10.2f} {float(pr):>10.2f} {float(sec) / max(render, 1e-3):>12.0f}")
PY
done
