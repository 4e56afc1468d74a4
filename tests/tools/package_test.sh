#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses the package as a player would:
# examples/player_rows built as a CMake project of its own (find_package) and with
# pkg-config alone, and a plugin that a host opens with dlopen. They run on ORB files
# converted by the installed ruzizi: a small MOD written here, whose rows are known
# exactly, and the bundled examples/example.mod when the tree has one.
# examples/play_wav, a C program on the C interface, is built the same two ways with the
# C compiler alone (pkg-config --static for a static library) and must write the WAV file
# that the installed orbplay writes.
# It also checks what a player sees of the package: the C++17 headers and the C header,
# libraries whose every defined external symbol is a function of the C header or lies in
# namespace ruzizi, the version and the licence.
# Then it does all of that again for the other linkage, from a build of the library
# alone: shared libraries when this build has static ones, and the other way round.
#   package_test.sh BUILD_DIR SOURCE_DIR GENERATOR CXX_COMPILER BUILD_TYPE SANITIZE SHARED VERSION C_COMPILER
set -euo pipefail
build=$1 source=$2 generator=$3 compiler=$4 build_type=${5:-RelWithDebInfo} sanitize=${6:-OFF}
shared=${7:-OFF} version=$8 c_compiler=${9:-cc}
sanitizer_flags=()
[ "$sanitize" = ON ] && sanitizer_flags=(-fsanitize=address,undefined)
flags=(-std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror "${sanitizer_flags[@]}")
c_flags=(-std=c11 -pedantic -Wall -Wextra -Werror "${sanitizer_flags[@]}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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

check_package() {  # check_package BUILD_DIR PREFIX SHARED
  local from=$1 prefix=$2 is_shared=$3
  cmake --install "$from" --prefix "$prefix" >/dev/null
  local headers
  headers=$(cd "$prefix/include" && find . -type f | sort)
  if [ "$headers" != "$(printf './ruzizi/player.h\n./ruzizi/ruzizi.h\n./ruzizi/ruzizi_c.h')" ]; then
    echo "the installed include tree holds:"; echo "$headers"; exit 1
  fi
  [ -f "$prefix/share/doc/ruzizi/LICENSE" ] || { echo "LICENSE is not installed"; exit 1; }

  # Defined external symbols outside namespace ruzizi and the C interface, in mangled
  # form: what the compiler
  # emits for the standard library (weak instantiations in std and its __gnu_cxx), the
  # personality routine's reference, clang's weak terminate helper and AddressSanitizer's
  # markers of our own globals are the only others allowed (member functions of either
  # may carry a reference qualifier); a shared library adds its start and end routines.
  local lib file nm_flags=(-g --defined-only) suffix=a stray
  if [ "$is_shared" = ON ]; then nm_flags=(-D --defined-only); suffix=so; fi
  if [ -n "$(find "$prefix" -name 'libruzizi_convert*' -o -name 'libruzizi_output*')" ]; then
    echo "the converter's private libraries are installed"; exit 1
  fi
  for lib in libruzizi; do
    file=$(find "$prefix" -name "$lib.$suffix" | head -n 1)
    [ -n "$file" ] || { echo "$lib.$suffix is not installed"; exit 1; }
    stray=$(nm "${nm_flags[@]}" "$file" | awk 'NF == 3 { print $2, $3 }' |
      grep -Ev ' (__odr_asan\.)?_Z(TW|TH|GV|TI|TS|TV)?N[rVKRO]*6ruzizi' |
      grep -Ev '^[WVu] _ZZ?(N[rVKRO]*)?(St|S[abdiosa]|9__gnu_cxx|nw|na|dl|da)' |
      grep -Ev ' (DW\.ref\.__gxx_personality_v0|__clang_call_terminate|_init|_fini)$' |
      grep -Ev '^T ruzizi_[a-z0-9_]+$' || true)
    if [ -n "$stray" ]; then
      echo "$lib.$suffix defines symbols outside namespace ruzizi:"; echo "$stray" | c++filt; exit 1
    fi
    if [ "$is_shared" = ON ]; then
      # Every function the C header declares, and no other C function.
      local declared exported
      declared=$(grep -o '\bruzizi_[a-z0-9_]*(' "$prefix/include/ruzizi/ruzizi_c.h" | tr -d '(' | sort -u)
      exported=$(nm -D --defined-only "$file" | awk '$2 == "T" && $3 ~ /^ruzizi_/ { print $3 }' | sort -u)
      if [ "$lib" = libruzizi ] && [ "$declared" != "$exported" ]; then
        echo "libruzizi.so exports other C functions than ruzizi_c.h declares:"
        diff <(echo "$declared") <(echo "$exported") || true
        exit 1
      fi
      local soname
      soname=$(objdump -p "$file" | awk '$1 == "SONAME" { print $2 }')
      [ -n "$soname" ] && [ -e "$(dirname "$file")/$soname" ] ||
        { echo "$lib.so has no SONAME or its file is missing: '$soname'"; exit 1; }
    fi
  done

  local pc_dir out=$work/consumers-$is_shared
  pc_dir=$(dirname "$(find "$prefix" -name ruzizi.pc | head -n 1)")
  mkdir -p "$out"
  export PKG_CONFIG_PATH=$pc_dir LD_LIBRARY_PATH=$(dirname "$file")
  [ "$(pkg-config --modversion ruzizi)" = "$version" ] ||
    { echo "ruzizi.pc says version $(pkg-config --modversion ruzizi), the project is $version"; exit 1; }
  # Word splitting of pkg-config's answer is what a makefile would do with it.
  # shellcheck disable=SC2046
  "$compiler" "${flags[@]}" "$source/examples/player_rows/player_rows.cpp" $(pkg-config --cflags --libs ruzizi) \
    -o "$out/player_rows_pc"
  # shellcheck disable=SC2046
  "$compiler" "${flags[@]}" -fPIC -shared "$source/tests/tools/package_plugin.cpp" \
    $(pkg-config --cflags --libs ruzizi) -o "$out/plugin.so"
  "$compiler" "${flags[@]}" "$source/tests/tools/package_host.cpp" -ldl -o "$out/host"
  # A static library takes the C++ runtime from Libs.private.
  local static_flag=()
  [ "$is_shared" = ON ] || static_flag=(--static)
  # shellcheck disable=SC2046
  "$c_compiler" "${c_flags[@]}" "$source/examples/play_wav/play_wav.c" \
    $(pkg-config "${static_flag[@]}" --cflags --libs ruzizi) -o "$out/play_wav_pc"
  cmake -S "$source/examples/play_wav" -B "$out/play_wav" -G "$generator" \
    -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="${c_flags[*]:1}" >/dev/null
  cmake --build "$out/play_wav" >/dev/null

  cmake -S "$source/examples/player_rows" -B "$out/player" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${flags[*]:1}" >/dev/null
  cmake --build "$out/player" >/dev/null

  "$prefix/bin/ruzizi" "$work/song.mod" "$out/song.orb" >/dev/null
  local player actual
  for player in "$out/player/player_rows" "$out/player_rows_pc"; do
    actual=$("$player" "$out/song.orb")
    if [ "$actual" != "$expected" ]; then
      echo "$player printed:"; echo "$actual"; echo "expected:"; echo "$expected"
      exit 1
    fi
  done
  actual=$("$out/host" "$out/plugin.so" "$out/song.orb")
  [ "$actual" = "$version 2" ] || { echo "the plugin host printed '$actual', expected '$version 2'"; exit 1; }

  # The C program plays the module as the installed orbplay does.
  "$prefix/bin/orbplay" "$work/song.mod" "$out/song.wav" >/dev/null
  for player in "$out/play_wav/play_wav" "$out/play_wav_pc"; do
    "$player" "$work/song.mod" "$out/song_c.wav" >/dev/null
    cmp "$out/song.wav" "$out/song_c.wav" || { echo "$player wrote another WAV than orbplay"; exit 1; }
  done

  # The Python package, installed offline beside the library, finds it there and plays
  # the module as the C program does. Only where Debian's pip and setuptools are.
  if [ "$is_shared" = ON ] && [ "$sanitize" != ON ] && /usr/bin/python3 -c 'import setuptools' 2>/dev/null &&
     /usr/bin/python3 -m pip --version >/dev/null 2>&1; then
    local build_copy=$work/python-src
    rm -rf "$build_copy" && cp -r "$source/bindings/python" "$build_copy"
    /usr/bin/python3 -m pip install -q --no-build-isolation --no-index --prefix "$prefix" "$build_copy" 2>&1 |
      grep -v '^WARNING: Running pip as' || true
    local package
    package=$(dirname "$(find "$prefix" -path '*/ruzizi/__init__.py' | head -n 1)")
    env -u LD_LIBRARY_PATH -u RUZIZI_LIBRARY PYTHONPATH="$(dirname "$package")" /usr/bin/python3 -c '
import sys, wave, array, ruzizi
assert ruzizi.library_path.startswith(sys.argv[3]), ruzizi.library_path
player = ruzizi.Module(open(sys.argv[1], "rb").read()).player()
frames = array.array("h")
while True:
    more = player.render_int16(4096)
    if not more: break
    frames.extend(more)
with wave.open(sys.argv[2]) as w:
    assert frames.tobytes() == w.readframes(w.getnframes()), "python and C render differ"
' "$work/song.mod" "$out/song_c.wav" "$prefix" || { echo "the installed Python package failed"; exit 1; }
  fi

  # The installed orbdump shows the module and its ORB file alike.
  "$prefix/bin/orbdump" "$work/song.mod" > "$out/mod.txt"
  "$prefix/bin/orbdump" "$out/song.orb" > "$out/orb.txt"
  cmp "$out/mod.txt" "$out/orb.txt"

  local example=$source/examples/example.mod song_length shown
  if [ -f "$example" ]; then
    "$prefix/bin/ruzizi" "$example" "$out/example.orb" >/dev/null
    "$out/player/player_rows" "$out/example.orb" > "$out/example.txt"
    song_length=$("$prefix/bin/orbdump" "$out/example.orb" | sed -n 's/^Songlength: //p')
    shown=$(grep -c '^position ' "$out/example.txt" || true)
    if [ "$shown" != "$song_length" ]; then
      echo "player_rows showed $shown positions of example.mod, its song has $song_length"
      exit 1
    fi
  fi
  echo "package test passed with $( [ "$is_shared" = ON ] && echo shared || echo static ) libraries"
}

check_package "$build" "$work/prefix" "$shared"

other=ON
[ "$shared" = ON ] && other=OFF
cmake -S "$source" -B "$work/other-build" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_C_COMPILER="$c_compiler" \
  -DCMAKE_BUILD_TYPE="$build_type" -DRUZIZI_SANITIZE="$sanitize" -DRUZIZI_TESTS=OFF \
  -DBUILD_SHARED_LIBS="$other" >/dev/null
cmake --build "$work/other-build" -j "${JOBS:-$(nproc)}" >/dev/null
check_package "$work/other-build" "$work/other-prefix" "$other"
