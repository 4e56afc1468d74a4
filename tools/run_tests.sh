#!/usr/bin/env bash
# Build and run every test, warnings as errors, in stages: the default g++ build, a
# Release g++ build, a build under AddressSanitizer and UndefinedBehaviorSanitizer with
# leak checking, the threaded tests under ThreadSanitizer, a clang build, and the
# player's comparison with libopenmpt over the corpus.
#
# Each stage names what it needs: a check and the Debian packages that satisfy it. All
# of them are gathered before anything is built; what is missing is installed when the
# script runs as root (or through sudo without a password), else the one apt-get line
# is printed and the script exits 1. What a stage only `want`s and cannot be had makes
# it skipped, with its one line; under CI=true that fails the run.
#
# To add a stage: write stage_NAME, declare it with `stage`, and list what it needs
# with `need` (or `want`), next to the others below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS=$jobs
build_root=${BUILD_ROOT:-$root/build-tests}
fuzz_seconds=${FUZZ_SECONDS:-30}

usage() {
  cat <<EOF
Usage: tools/run_tests.sh [--quick] [--only STAGE]... [--also STAGE]... [--list]

Builds and runs the tests in stages, each in its own tree under BUILD_ROOT
(default: build-tests/ in the checkout).
  --quick         the default build alone
  --only STAGE    this stage (may be given more than once)
  --also STAGE    the usual stages and this one (a stage not run by default)
  --list          the stages and what each needs
Environment: JOBS (parallel jobs, default: the processors), BUILD_ROOT,
FUZZ_SECONDS (the fuzz stage's seconds per target, 30), CI=true (a stage that
is skipped fails the run).
EOF
}

# --- The stages and what they need ---------------------------------------------------
stage_names=()
declare -A stage_title=() stage_skip_line=() stage_default=()
# stage NAME TITLE [--extra] [--optional "LINE SAID WHEN SKIPPED"]; an extra stage runs
# only when named.
stage() {
  local name=$1 title=$2; shift 2
  stage_names+=("$name")
  stage_title[$name]=$title
  stage_default[$name]=1
  while [ $# -gt 0 ]; do
    case $1 in
      --extra) stage_default[$name]=0; shift ;;
      --optional) stage_skip_line[$name]=$2; shift 2 ;;
    esac
  done
}
need_stages=() need_checks=() need_packages=() need_kinds=()
# need "STAGE..." 'CHECK COMMAND' PACKAGE...: the stages cannot run without it.
need() {
  need_stages+=("$1"); need_checks+=("$2"); need_kinds+=(required); shift 2
  need_packages+=("$*")
}
# want "STAGE..." 'CHECK COMMAND' PACKAGE...: without it the (optional) stages are skipped.
want() {
  need "$@"
  need_kinds[${#need_kinds[@]}-1]=optional
}

stage default "default build (g++)"
stage release "Release build (g++, ruzizi linked statically)"
stage asan "AddressSanitizer + UndefinedBehaviorSanitizer build (g++)"
stage tsan "ThreadSanitizer build of the threaded tests (clang)"
stage clang "clang build"
stage peer "the player's peer comparison with libopenmpt" \
  --optional "libopenmpt not found: the player's peer comparison is skipped"
stage portable "portable build: the Linux-only calls off (g++)"
stage web "the WebAssembly build, its JavaScript module and the page in headless Chromium"
stage fuzz "every fuzz target for ${fuzz_seconds}s (clang)" --extra

builds="default release asan tsan clang peer portable"
need "$builds fuzz" 'command -v cmake' cmake
need "$builds fuzz" 'command -v ninja' ninja-build
need "$builds" 'command -v g++' g++
need "$builds" '[ -f /usr/include/gtest/gtest.h ] && [ -f /usr/include/gmock/gmock.h ]' libgtest-dev libgmock-dev
need "$builds" 'command -v python3' python3
need "tsan clang fuzz" 'command -v clang++' clang
need "fuzz" 'ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' libclang-rt-dev
want "peer" 'pkg-config --exists libopenmpt' pkg-config libopenmpt-dev
# orbplay's sound-device tests (SDL's disk driver) and its terminal tests (tmux).
need "default release asan clang portable" 'pkg-config --exists sdl2' pkg-config libsdl2-dev
need "default release asan clang portable" 'command -v tmux' tmux
# The Python package's tests run on Debian's own interpreter; its install test needs pip.
need "default release clang portable" '/usr/bin/python3 -c "import pytest, setuptools"' python3-pytest python3-setuptools
need "default release clang portable" '/usr/bin/python3 -m pip --version' python3-pip
need "web" 'command -v emcc' emscripten
need "web" 'command -v chromium' chromium
need "web" 'command -v node' nodejs
need "web" 'command -v npm' npm
need "web" 'command -v cc' gcc

# --- The stages themselves ------------------------------------------------------------
tree() { echo "$build_root/$1"; }
configure() {
  local name=$1; shift
  cmake -S "$root" -B "$(tree "$name")" -G Ninja -DRUZIZI_WERROR=ON -DRUZIZI_TESTS=ON "$@" >/dev/null
}
# ctest pads every line with dots to the longest test name, and a parameterised test's
# name holds a corpus file's: the padding goes.
unpadded() { sed -u -E 's/ [.]{3,}( |[*])/ ..\1/'; }
# ctest names the tests that skipped, GoogleTest's output says why: one line each.
skip_reasons() {
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
       /: Skipped$/ { if ((getline reason) > 0) print "skipped " name ": " reason }' \
    "$(tree "$1")/Testing/Temporary/LastTest.log"
}
# The peer comparison runs once, verbosely, in a stage of its own.
run_ctest() {
  local name=$1; shift
  ctest --test-dir "$(tree "$name")" --output-on-failure -j "$jobs" -E '^player_peer_corpus$' "$@" 2>&1 | unpadded
  skip_reasons "$name"
}
build_and_test() {
  local name=$1; shift
  configure "$name" "$@"
  cmake --build "$(tree "$name")" -j "$jobs"
  run_ctest "$name"
}
default_flags=(-DCMAKE_CXX_COMPILER=g++)

stage_default() { build_and_test default "${default_flags[@]}"; }
stage_release() {
  build_and_test release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release -DRUZIZI_STATIC_EXE=ON
}
stage_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test asan -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug -DRUZIZI_SANITIZE=ON
}
# clang: g++ 12 reports a false -Warray-bounds in the track tests under ThreadSanitizer.
stage_tsan() {
  configure tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZIZI_TSAN=ON
  cmake --build "$(tree tsan)" -j "$jobs" --target ruzizi_tests
  TSAN_OPTIONS=halt_on_error=1 run_ctest tsan -R '^Concurrency\.'
}
stage_clang() { build_and_test clang -DCMAKE_CXX_COMPILER=clang++; }
# What ctest -V says before the test's own output, its command and environment among it,
# and the test number before every line of it.
without_ctest_preamble() {
  sed -u -E -e '/^(UpdateCTestConfiguration|Internal ctest|Constructing a|Done constructing|Updating test list|Added [0-9]+ tests|Checking test dependency|test [0-9]+$)/d' \
    -e 's/^[0-9]+: //' -e '/^(Test command|Working Directory|Environment variables|Test timeout computed|  *[A-Z]+_OPTIONS=)/d'
}
# In the default tree; its table of songs is printed whether it passes or fails. The
# test reports itself skipped (and says why) when it lacks orbplay or the corpus.
stage_peer() {
  configure default "${default_flags[@]}"
  cmake --build "$(tree default)" -j "$jobs" --target peer_corpus openmpt_oracle ruzizi orbplay
  local log="$(tree default)/peer_corpus.log"
  ctest --test-dir "$(tree default)" -V -R '^player_peer_corpus$' 2>&1 | unpadded | without_ctest_preamble | tee "$log"
  if grep -q 'player_peer_corpus .*Skipped' "$log"; then return 77; fi
}
# The same tests with only the portable paths built.
stage_portable() {
  build_and_test portable -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release -DRUZIZI_LINUX_CALLS=OFF
}
stage_web() { WEB_BUILD_ROOT="$build_root" "$root/web/test.sh"; }
stage_fuzz() { "$root/tools/fuzz.sh" "$fuzz_seconds"; }

# --- Which stages --------------------------------------------------------------------
declare -A chosen=()
only=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) only=1; chosen[default]=1; shift ;;
    --only|--also)
      [ $# -ge 2 ] && [ -n "${stage_title[$2]+x}" ] || { echo "tools/run_tests.sh: no stage '${2:-}' (--list names them)" >&2; exit 255; }
      [ "$1" = --only ] && only=1
      chosen[$2]=1; shift 2 ;;
    --list)
      for s in "${stage_names[@]}"; do
        printf '%-8s %s%s\n' "$s" "${stage_title[$s]}" "$([ "${stage_default[$s]}" = 1 ] || echo ' (only when named)')"
        for i in "${!need_stages[@]}"; do
          case " ${need_stages[$i]} " in
            *" $s "*) printf '         %s %s: %s\n' "$([ "${need_kinds[$i]}" = required ] && echo needs || echo wants)" \
                        "${need_packages[$i]}" "${need_checks[$i]}" ;;
          esac
        done
      done
      exit 0 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 255 ;;
  esac
done
selected=()
for s in "${stage_names[@]}"; do
  if [ -n "${chosen[$s]+x}" ] || { [ $only = 0 ] && [ "${stage_default[$s]}" = 1 ]; }; then selected+=("$s"); fi
done

# --- What is missing, installed or named before anything is built -----------------------
# The packages of the unmet needs (required) or wants (optional) of the selected stages.
unmet() {
  local want=$1 i s
  local pkgs=()
  for i in "${!need_stages[@]}"; do
    [ "${need_kinds[$i]}" = "$want" ] || continue
    for s in "${selected[@]}"; do
      case " ${need_stages[$i]} " in *" $s "*) ;; *) continue ;; esac
      # shellcheck disable=SC2206
      (eval "${need_checks[$i]}") >/dev/null 2>&1 || pkgs+=(${need_packages[$i]})
      break
    done
  done
  [ ${#pkgs[@]} -eq 0 ] || printf '%s\n' "${pkgs[@]}" | awk '!seen[$0]++' | tr '\n' ' '
}
required=$(unmet required)
optional=$(unmet optional)
if [ -n "$required$optional" ]; then
  apt=()
  if [ "$(id -u)" -eq 0 ]; then apt=(apt-get)
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then apt=(sudo -n apt-get)
  fi
  if [ ${#apt[@]} -gt 0 ]; then
    # shellcheck disable=SC2086
    echo "== installing:" $required $optional
    export DEBIAN_FRONTEND=noninteractive
    "${apt[@]}" update -qq
    # shellcheck disable=SC2086
    [ -z "$required" ] || "${apt[@]}" install -y -qq $required
    # shellcheck disable=SC2086
    [ -z "$optional" ] || "${apt[@]}" install -y -qq $optional || true
    required=$(unmet required)
    if [ -n "$required" ]; then
      echo "tools/run_tests.sh: still missing after apt-get install: $required" >&2
      exit 1
    fi
  elif [ -n "$required" ]; then
    echo "tools/run_tests.sh: missing what the tests need; as root, run:" >&2
    # shellcheck disable=SC2086
    echo "apt-get install" $required $optional >&2
    exit 1
  fi
fi
optional=$(unmet optional)

# --- The run ----------------------------------------------------------------------------
summary=()
status=0
failed=""
for s in "${selected[@]}"; do
  skip=""
  for i in "${!need_stages[@]}"; do
    case " ${need_stages[$i]} " in *" $s "*) ;; *) continue ;; esac
    [ "${need_kinds[$i]}" = optional ] || continue
    (eval "${need_checks[$i]}") >/dev/null 2>&1 || skip=${stage_skip_line[$s]}
  done
  if [ -z "$skip" ]; then
    echo "== ${stage_title[$s]}"
    start=$SECONDS
    # errexit holds inside the stage only when its subshell is not itself tested.
    set +e
    (set -e; "stage_$s")
    result=$?
    set -e
    took="$(( (SECONDS - start) / 60 ))m$(( (SECONDS - start) % 60 ))s"
    if [ $result -eq 0 ]; then
      summary+=("ran      $s ($took)")
      continue
    elif [ $result -ne 77 ]; then
      summary+=("FAILED   $s ($took)")
      status=1
      failed=$s
      break
    fi
    skip="${stage_title[$s]}: the test skipped itself (its reason is above)"
  fi
  echo "$skip"
  summary+=("skipped  $s: $skip")
  if [ "${CI:-}" = true ]; then status=1; fi
done

if [ -n "${failed:-}" ]; then
  after=0
  for s in "${selected[@]}"; do
    [ $after = 1 ] && summary+=("not run  $s (after $failed failed)")
    [ "$s" = "$failed" ] && after=1
  done
fi
echo "== summary (JOBS=$jobs, trees under $build_root)"
printf '%s\n' "${summary[@]}"
[ $status -eq 0 ] || { [ "${CI:-}" = true ] && grep -q '^skipped' <(printf '%s\n' "${summary[@]}") && echo "CI=true: a stage that was skipped fails the run"; }
exit $status
