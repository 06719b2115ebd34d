#!/usr/bin/env bash
# Installs what is missing, builds everything once with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (the fuzz targets link
# against the same libraries, which carry libFuzzer's coverage
# instrumentation; the benchmarks, which no test runs, are compiled so that
# they keep compiling, but not linked), runs every test, then runs each
# libFuzzer target briefly over its corpus. At the end it prints the wall time of each stage and the
# ten slowest tests.
#
#   scripts/test.sh            all of it
#   VRL_FUZZ_SECONDS=0 ...     skip the fuzzing runs
#   VRL_TSAN=1 ...             also build and run the tests under ThreadSanitizer
#
# The display tests (label "display", the wizard's) run side by side, each on
# a private Xvfb server of 1280 x 1024 (testing/with_private_display.sh); the
# PNG files of the wizard's pages that they write are left in
# build/asan/wizard-png/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/asan
suite_tmp=""     # the tests' temporary folders, made below
suite_memory=""
stages=()
stage_start=$(date +%s)
run_start=$stage_start
stage() {
  local now
  now=$(date +%s)
  stages+=("$(printf '%-20s %6d s' "$1" $((now - stage_start)))")
  stage_start=$now
}
summary() {
  local status=$?
  set +o pipefail
  if [ -n "$suite_tmp" ]; then remove_suite_folders; fi
  echo
  echo "Wall time per stage:"
  printf '  %s\n' "${stages[@]}"
  printf '  %-20s %6d s\n' "total" $(($(date +%s) - run_start))
  if compgen -G "$build/ctest-*.log" >/dev/null; then
    echo "The ten slowest tests:"
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) [ .*]*\(Passed\|Failed\|\*\*\*[A-Za-z]*\|Not Run\).* \([0-9.]*\) sec$/\3 \1/p' \
      "$build"/ctest-*.log | sort -rn | head -n 10 | awk '{printf "  %8.1f s  %s\n", $1, $2}'
  fi
  exit "$status"
}
trap summary EXIT

scripts/install-deps.sh
stage "install"

# Compiler caching across clones and work trees of this repository (used only
# where ccache is installed): paths are hashed relative to the checkout.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The tests' precompiled headers are cacheable only with these (the header is
# built without a time stamp, see cmake/VrlTargets.cmake).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

jobs=$(nproc)
# A build folder configured with another compiler is configured afresh.
if [ -f "$build/CMakeCache.txt" ] &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DVRL_SANITIZE=ON -DVRL_FUZZ=ON -DVRL_NO_SERVICES=ON -DVRL_BENCH_LINK=OFF \
  -DVRL_TEST_LINKER=lld >/dev/null
cmake --build "$build" -j "$jobs"
stage "configure and build"

# The tests compare with Debian's own tools (python3, unzip, 7z, sha256sum,
# openssl, ip, tracepath), which scripts/install-deps.sh installs: a shim
# earlier in PATH, such as pyenv's python3 (a chain of shell scripts), would
# cost seconds a call.
export PATH="/usr/bin:/bin:/usr/sbin:/sbin:$PATH"
# The tests are root's own runs: a root run that another user started (sudo)
# acts for that user, and the tests that need one say so themselves.
unset SUDO_UID SUDO_GID SUDO_USER SUDO_COMMAND PKEXEC_UID
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# What GTK, GLib and fontconfig keep until exit is not ours (the display
# tests also build these suppressions in, for runs outside this script).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/testing/lsan_suppressions.txt:print_suppressions=0}"
rm -f "$build"/ctest-*.log

# The tests' temporary files and folders go to folders of the suite's own,
# their $TMPDIR and, for those that need a file system in memory,
# $VRL_MEMORY_TMPDIR in /dev/shm; both open to every user as /tmp is (some
# tests run as another user). Nothing but the suite writes there: whatever is
# in them after the tests, a test left behind. A test's network lab
# (testing/netns.h) names its namespaces in a folder "vrl-lab-*" of $TMPDIR
# while it lives, which is a folder of its test process's own inside the
# suite's: the namespaces of a lab left behind go with the folders
# (testing/left_labs.sh finds them at any depth).
remove_suite_folders() {
  testing/left_labs.sh "$suite_tmp" --remove >/dev/null
  rm -rf "$suite_tmp" ${suite_memory:+"$suite_memory"}
}
suite_tmp=$(mktemp -d "${TMPDIR:-/tmp}/vrl-suite.XXXXXX")
chmod 1777 "$suite_tmp"
export TMPDIR=$suite_tmp
if [ -d /dev/shm ]; then
  suite_memory=$(mktemp -d /dev/shm/vrl-suite.XXXXXX)
  chmod 1777 "$suite_memory"
  export VRL_MEMORY_TMPDIR=$suite_memory
fi

# What a real run of the program as root reads and keeps: the machine's
# registry hives (/var/lib/vrl, the volatile ones in /run/vrl) and root's
# own store, settings and work folder, and what the toolkit keeps of root
# (a file chooser's bookmarks and recent files, dconf's files). The tests
# point the program and the toolkit at folders of their own
# (VRL_REGISTRY_ROOT, VRL_FOLDER_PREFIX, HOME and the XDG folders); the run
# fails, naming what they changed there.
root_home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
root_data=${XDG_DATA_HOME:-$root_home/.local/share}
root_config=${XDG_CONFIG_HOME:-$root_home/.config}
machine_stores=(/var/lib/vrl /run/vrl "$root_data/vrl" "$root_data/VorelSupport"
  "$root_config/Support.ini" "$root_config/gtk-3.0" "$root_data/recently-used.xbel"
  "${XDG_CACHE_HOME:-$root_home/.cache}/dconf")
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then machine_stores+=("$XDG_RUNTIME_DIR/vrl"); fi
store_listing() {
  { find "${machine_stores[@]}" -printf '%p %y %m %U:%G %i %s %C@\n' 2>/dev/null || true; } | sort
}
stores_before=$(store_listing)
# Root's own folders that the toolkit makes where they are missing (a file
# chooser's settings, its recent files, caches): a fresh machine has none,
# and a test that runs the toolkit as root must leave them so.
root_folders=("$root_config" "$root_data" "${XDG_CACHE_HOME:-$root_home/.cache}")
missing_before=()
for folder in "${root_folders[@]}"; do
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then missing_before+=("$folder"); fi
done

run_tests() {
  local log=$1
  shift
  ctest --test-dir "$build" --output-on-failure --timeout 300 "$@" 2>&1 | tee "$build/ctest-$log.log"
  return "${PIPESTATUS[0]}"
}
run_tests main -j "$jobs" -LE display
stage "tests"
run_tests display -j "$jobs" -L display
stage "display tests"

if [ "${VRL_TSAN:-0}" = "1" ]; then
  tsan=build/tsan
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVRL_TSAN=ON -DVRL_BENCH=OFF -DVRL_NO_SERVICES=ON \
    -DVRL_TEST_LINKER=lld >/dev/null
  cmake --build "$tsan" -j "$jobs"
  # Not the display tests: GTK's fontconfig and GIO, which are not built
  # for ThreadSanitizer, report races of their own there. They run under
  # ASan+UBSan above.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 300 -LE display
  stage "ThreadSanitizer"
fi

seconds="${VRL_FUZZ_SECONDS:-4}"
if [ "$seconds" != "0" ]; then
  # One libFuzzer process per core: each runs single-threaded.
  fuzz_one() {
    local bin=$1 seconds=$2 name scratch
    name=$(basename "$bin")
    scratch=$(mktemp -d)
    mkdir -p "$scratch/new" "$scratch/artifacts"
    if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$scratch/artifacts/" "$scratch/new" "fuzz/corpus/$name" \
      2>"$scratch/log"; then
      echo "fuzz: $name ran ${seconds}s"
      rm -rf "$scratch"
    else
      tail -n 60 "$scratch/log"
      mkdir -p build/fuzz-artifacts
      cp "$scratch"/artifacts/* build/fuzz-artifacts/ 2>/dev/null || true
      echo "fuzz: $name failed; the failing input is in build/fuzz-artifacts/"
      rm -rf "$scratch"
      return 1
    fi
  }
  export -f fuzz_one
  find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzzer' -perm -u+x | sort |
    xargs -r -P "$jobs" -I{} bash -c 'fuzz_one "$1" "$2"' _ {} "$seconds"
  stage "fuzz runs"
fi
failed=0
left=$(find "$suite_tmp" ${suite_memory:+"$suite_memory"} -mindepth 1 -maxdepth 2 | sort)
if [ -n "$left" ]; then
  echo "The tests left these behind in their temporary folders:"
  echo "$left" | sed 's/^/  /'
  for ns in $(testing/left_labs.sh "$suite_tmp"); do
    echo "  (network namespace $ns, /etc/netns/$ns)"
  done
  failed=1
fi
# Each line: path, type, mode, owner, inode, size, change time; "-" as the
# tests found it, "+" as they left it.
changed=$({ diff <(echo "$stores_before") <(store_listing) || true; } |
  sed -n 's/^< \(.\)/  - \1/p; s/^> \(.\)/  + \1/p')
for folder in ${missing_before[@]+"${missing_before[@]}"}; do
  if [ -e "$folder" ] || [ -L "$folder" ]; then
    changed+=$'\n'"  + $(find "$folder" -maxdepth 0 -printf '%p %y %m %U:%G' 2>/dev/null || echo "$folder") (missing before the tests)"
  fi
done
changed=${changed#$'\n'}
if [ -n "$changed" ]; then
  echo "The tests changed the machine's own stores, which later runs of the program read:"
  echo "$changed"
  failed=1
fi
if [ "$failed" = 1 ]; then exit 1; fi
echo "all tests passed"
