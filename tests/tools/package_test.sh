#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds examples/player_rows against the
# installed package as a project of its own, and runs it on ORB files converted by the
# installed ruzizi: a small MOD written here, whose rows are known exactly, and the
# bundled examples/example.mod when the tree has one.
#   package_test.sh BUILD_DIR SOURCE_DIR GENERATOR CXX_COMPILER BUILD_TYPE
set -euo pipefail
build=$1 source=$2 generator=$3 compiler=$4 build_type=${5:-RelWithDebInfo}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for header in loader/module.h track/track.h readers/readers.h; do
  test -f "$prefix/include/ruzizi/$header" || { echo "missing installed header $header"; exit 1; }
done

cmake -S "$source/examples/player_rows" -B "$work/player" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Wshadow -Werror" >/dev/null
cmake --build "$work/player" >/dev/null

# A four-channel MOD: song positions 1, 0; pattern 0 plays sample 1 at C-4 with C20 in
# row 0 of channel 0, pattern 1 has F06 with the note of period 214 in row 1 of channel 3.
zeros() { head -c "$1" /dev/zero; }
{
  printf 'package test'; zeros 8
  printf 's'; zeros 21; printf '\x00\x02\x00\x40\x00\x00\x00\x00'
  zeros $((30 * 30))
  printf '\x02\x7f\x01\x00'; zeros 126
  printf 'M.K.'
  printf '\x01\xac\x1c\x20'; zeros 1020
  zeros 28; printf '\x00\xd6\x0f\x06'; zeros $((1024 - 32))
  printf '\x01\x02\x03\x04'
} > "$work/song.mod"

"$prefix/bin/ruzizi" "$work/song.mod" "$work/song.orb" >/dev/null

expected='position 0: pattern 1
  row 0: | | | |
  row 1: | | | | note 60 effect F06
  row 2: | | | |
  row 3: | | | |
position 1: pattern 0
  row 0: | sample 0 note 48 effect C20 | | |
  row 1: | | | |
  row 2: | | | |
  row 3: | | | |'
actual=$("$work/player/player_rows" "$work/song.orb")
if [ "$actual" != "$expected" ]; then
  echo "player_rows printed:"; echo "$actual"; echo "expected:"; echo "$expected"
  exit 1
fi

# The installed orbdump shows the module and its ORB file alike.
"$prefix/bin/orbdump" "$work/song.mod" > "$work/mod.txt"
"$prefix/bin/orbdump" "$work/song.orb" > "$work/orb.txt"
cmp "$work/mod.txt" "$work/orb.txt"

example=$source/examples/example.mod
if [ -f "$example" ]; then
  "$prefix/bin/ruzizi" "$example" "$work/example.orb" >/dev/null
  "$work/player/player_rows" "$work/example.orb" > "$work/example.txt"
  song_length=$("$prefix/bin/orbdump" "$work/example.orb" | sed -n 's/^Songlength: //p')
  shown=$(grep -c '^position ' "$work/example.txt" || true)
  if [ "$shown" != "$song_length" ]; then
    echo "player_rows showed $shown positions of example.mod, its song has $song_length"
    exit 1
  fi
fi
echo "package test passed"
