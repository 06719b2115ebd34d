#!/usr/bin/env bash
# The main job on this machine: installs the missing packages, builds the
# program for release and makes a support package in silent mode, then says
# where the package is. Options are handed to the program, for example
#   scripts/support-package.sh -email me@example.org -description "slow start"
# The exit code is the program's: 0 success, 1 no package, 2 package kept but
# not sent.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRL_TESTS=OFF \
  -DVRL_BENCH=OFF >/dev/null
cmake --build "$build" --target caddiwex

errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT
code=0
"$build/app/caddiwex" -silent "$@" 2>"$errors" || code=$?
cat "$errors" >&2
package="$(sed -n 's/^Package: //p' "$errors" | tail -n 1)"
if [ -n "$package" ]; then
  echo "The support package is at: $package"
else
  echo "No support package was made."
fi
exit "$code"
