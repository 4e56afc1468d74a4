#!/bin/sh
# The web build's tests: builds the native converter and a native render helper, the
# WebAssembly build and the page, installs the npm packages, and runs the Node and the
# headless Chromium tests. A missing tool skips them with its name, or fails the run
# under CI=true. JOBS sets the parallel build jobs (2); WEB_BUILD_ROOT the folder that
# holds its two trees, web-native/ and web/ (default: build-web-native/ and build-web/
# in the checkout, where bench/web_render.mjs looks for them).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}

missing=""
for tool in cmake cc emcc emcmake node npm; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
chromium=${CHROMIUM:-}
if [ -z "$chromium" ]; then
    # Debian's /usr/bin/chromium is a script that starts this binary.
    for candidate in /usr/lib/chromium/chromium "$(command -v chromium 2>/dev/null || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then chromium=$candidate; break; fi
    done
fi
[ -n "$chromium" ] && [ -x "$chromium" ] || missing="$missing chromium"
if [ -n "$missing" ]; then
    if [ "${CI:-}" = true ]; then
        echo "web tests: missing$missing" >&2
        exit 1
    fi
    echo "web tests skipped: missing$missing"
    exit 0
fi

if [ -n "${WEB_BUILD_ROOT:-}" ]; then
    native="$WEB_BUILD_ROOT/web-native"
    web="$WEB_BUILD_ROOT/web"
else
    native="$root/build-web-native"
    web="$root/build-web"
fi
cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=Release -DRUZIZI_TESTS=OFF >/dev/null
cmake --build "$native" --target ruzizi ruzizi_core -j "$jobs" >/dev/null
cc -std=c11 -O2 -I"$root/include" "$root/web/test/native_render.c" "$native/libruzizi.a" -lstdc++ -lm \
    -o "$native/native_render"

BUILD_DIR="$web" JOBS="$jobs" "$root/web/build.sh" >/dev/null
(cd "$root/web" && npm ci --no-audit --no-fund --loglevel=error)

output="$web/test-output"
rm -rf "$output"
mkdir -p "$output"
export RUZIZI_ROOT="$root" RUZIZI_SITE="$web/web/site" RUZIZI_NATIVE="$native"
export RUZIZI_TEST_OUTPUT="$output" CHROMIUM="$chromium"
node --test "$root/web/test/node.test.mjs" "$root/web/test/browser.test.mjs"
echo "web test output (screenshot, renders): $output"
