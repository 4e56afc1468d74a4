#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds examples/player_rows against the
# installed package as a project of its own, and runs it on ORB files converted by the
# installed ruzizi: a small MOD written here, whose rows are known exactly, and the
# bundled examples/example.mod when the tree has one.
# It also checks what a player sees of the package: one C++17 header, and libraries
# whose every defined external symbol lies in namespace ruzizi.
#   package_test.sh BUILD_DIR SOURCE_DIR GENERATOR CXX_COMPILER BUILD_TYPE SANITIZE
set -euo pipefail
build=$1 source=$2 generator=$3 compiler=$4 build_type=${5:-RelWithDebInfo} sanitize=${6:-OFF}
sanitizer_flags=()
[ "$sanitize" = ON ] && sanitizer_flags=(-fsanitize=address,undefined)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
headers=$(cd "$prefix/include" && find . -type f | sort)
if [ "$headers" != "./ruzizi/ruzizi.h" ]; then
  echo "the installed include tree holds:"; echo "$headers"; exit 1
fi

# Defined external symbols outside namespace ruzizi, in mangled form: what the compiler
# emits for the standard library (weak instantiations in std and its __gnu_cxx), the
# personality routine's reference and AddressSanitizer's markers of our own globals
# are the only others allowed.
for lib in libruzizi.a libruzizi_convert.a; do
  archive=$(find "$prefix" -name "$lib" | head -n 1)
  [ -n "$archive" ] || { echo "$lib is not installed"; exit 1; }
  stray=$(nm -g --defined-only "$archive" | awk 'NF == 3 { print $2, $3 }' |
    grep -Ev ' (__odr_asan\.)?_Z(TW|TH|GV|TI|TS|TV)?N[rVKO]*6ruzizi' |
    grep -Ev '^[WVu] _ZZ?(N[rVKO]*)?(St|S[abdiosa]|9__gnu_cxx|nw|na|dl|da)' |
    grep -Ev ' DW\.ref\.__gxx_personality_v0$' || true)
  if [ -n "$stray" ]; then
    echo "$lib defines symbols outside namespace ruzizi:"; echo "$stray" | c++filt; exit 1
  fi
done

# A C++17 program built against the installed header and library alone.
"$compiler" -std=c++17 -Wall -Wextra -Wpedantic -Werror "${sanitizer_flags[@]}" -I"$prefix/include" \
  "$source/examples/player_rows/player_rows.cpp" "$(find "$prefix" -name libruzizi.a | head -n 1)" \
  -o "$work/player_rows_cxx17"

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
for player in "$work/player/player_rows" "$work/player_rows_cxx17"; do
  actual=$("$player" "$work/song.orb")
  if [ "$actual" != "$expected" ]; then
    echo "$player printed:"; echo "$actual"; echo "expected:"; echo "$expected"
    exit 1
  fi
done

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
