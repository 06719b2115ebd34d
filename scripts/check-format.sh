#!/usr/bin/env bash
# Checks the formatting of the tracked C++ files (*.cpp, *.h) against the
# committed .clang-format with Debian 12's clang-format (14; the package
# clang-format, which scripts/install-deps.sh installs). Changes nothing:
# prints each file that clang-format would change, then a count, and exits
# 1 when there is any, 0 when every file matches, 2 when clang-format is
# missing. Other versions of clang-format format some constructs otherwise,
# so the check uses version 14 only.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

format=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null &&
    "$candidate" --version | grep -q 'version 14\.'; then
    format="$candidate"
    break
  fi
done
if [ -z "$format" ]; then
  echo "check-format: clang-format 14 is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

differ="$(mktemp)"
trap 'rm -f "$differ"' EXIT
# One clang-format per file, as many at once as there are processors; a file
# whose formatted text differs from its own is named.
git ls-files -z -- '*.cpp' '*.h' |
  FORMAT="$format" xargs -0 -r -n 1 -P "$(nproc)" sh -c \
    '"$FORMAT" --style=file "$1" | cmp -s - "$1" || printf "%s\n" "$1"' check-format \
  >"$differ"

total="$(git ls-files -- '*.cpp' '*.h' | wc -l)"
count="$(wc -l <"$differ")"
sort "$differ"
echo "check-format: $count of $total files differ from .clang-format"
[ "$count" -eq 0 ]
