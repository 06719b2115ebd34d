#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then runs each libFuzzer target
# briefly over its corpus (built with clang).
#
#   scripts/test.sh            all of it
#   VRL_FUZZ_SECONDS=0 ...     skip the fuzzing runs
#   VRL_TSAN=1 ...             also build and run the tests under ThreadSanitizer
#
# The display tests (label "display", the wizard's) run under xvfb-run on a
# 1280 x 1024 screen; the PNG files of the wizard's pages that they write are
# left in build/asan/wizard-png/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Compiler caching across clones and work trees of this repository (used only
# where ccache is installed): paths are hashed relative to the checkout.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

jobs=$(nproc)
build=build/asan
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DVRL_SANITIZE=ON -DVRL_NO_SERVICES=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# What GTK, GLib and fontconfig keep until exit is not ours (the display
# tests also build these suppressions in, for runs outside this script).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/testing/lsan_suppressions.txt:print_suppressions=0}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -LE display
# The wizard's tests on a private X server of a fixed size, one at a time:
# the clipboard and the screen are the server's, shared by all its clients.
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$build" --output-on-failure -j 1 --timeout 300 -L display

if [ "${VRL_TSAN:-0}" = "1" ]; then
  tsan=build/tsan
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVRL_TSAN=ON -DVRL_BENCH=OFF -DVRL_NO_SERVICES=ON >/dev/null
  cmake --build "$tsan" -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 300
fi

seconds="${VRL_FUZZ_SECONDS:-4}"
if [ "$seconds" != "0" ] && command -v clang++ >/dev/null; then
  fuzz=build/fuzz
  CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
    -DVRL_FUZZ=ON -DVRL_TESTS=OFF -DVRL_BENCH=OFF -DVRL_NO_SERVICES=ON >/dev/null
  cmake --build "$fuzz" -j "$jobs" --target fuzzers
  for bin in "$fuzz"/fuzz/*_fuzzer; do
    name=$(basename "$bin")
    scratch=$(mktemp -d)
    echo "fuzz: $name for ${seconds}s"
    mkdir -p "$scratch/new" "$scratch/artifacts"
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$scratch/artifacts/" "$scratch/new" "fuzz/corpus/$name" \
      2>"$scratch.log" || {
      tail -n 60 "$scratch.log"
      mkdir -p build/fuzz-artifacts
      cp "$scratch"/artifacts/* build/fuzz-artifacts/ 2>/dev/null || true
      echo "fuzz: $name failed; the failing input is in build/fuzz-artifacts/"
      exit 1
    }
    rm -rf "$scratch" "$scratch.log"
  done
fi
echo "all tests passed"
