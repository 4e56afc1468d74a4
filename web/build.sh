#!/bin/sh
# Builds ruzizi.mjs, ruzizi.wasm and the page into build-web/web/site (or
# $BUILD_DIR/web/site) with Emscripten: web/build.sh, then serve that folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-web}
# Debian's emscripten runs its tools with node and needs Debian's JavaScript packages,
# which a node from elsewhere does not look for.
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"
# emcmake echoes its whole cmake line, as long as the toolchain's paths make it: its
# output is shown only when the configuration fails.
mkdir -p "$build"
if ! emcmake cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DRUZIZI_TESTS=OFF \
    >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    exit 1
fi
cmake --build "$build" --target ruzizi_site -j "${JOBS:-2}"
ls -l "$build/web/site/ruzizi.mjs" "$build/web/site/ruzizi.wasm"
