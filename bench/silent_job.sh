#!/usr/bin/env bash
# The silent job beside Debian's `sos report --batch` on the same machine:
# wall time, peak memory and package size of each, and our time per stage
# (from the program's log). Goal: the silent job under one third of sos's
# wall time, network tests aside: our job runs in an empty network namespace
# (root) so that its network reports end at once, and sends nothing.
#
#   bench/silent_job.sh [build folder]     (default: build/release, built here)
#
# Run as root for a fair comparison (sos collects most as root). Installs
# sosreport when it is missing. Not run by CI.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"

if [ ! -x "$build/app/caddiwex" ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVRL_TESTS=OFF -DVRL_BENCH=OFF
  cmake --build "$build" --target caddiwex
fi
if ! command -v sos >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends sosreport
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/data" "$work/reports" "$work/sos"
# No upload: the package stays in the reports folder.
printf '[Common]\nAutoSend=0\n' >"$work/config/Support.ini"

isolate=()
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
  isolate=(unshare --net)
else
  echo "note: not root, the job's network reports run on the machine's network" >&2
fi

# "<wall seconds> <peak KiB>" of a command, its output kept in a file.
measure() {
  local out="$1"
  shift
  /usr/bin/time -f '%e %M' -o "$out.time" "$@" >"$out.stdout" 2>"$out.stderr" || true
  cat "$out.time"
}

read -r our_wall our_peak < <(XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  measure "$work/ours" "${isolate[@]}" "$build/app/caddiwex" -silent -reportpath "$work/reports")
package="$(find "$work/reports" -name '*.zip' -print -quit)"
our_size=0
if [ -n "$package" ]; then our_size="$(stat -c %s "$package")"; fi

read -r sos_wall sos_peak < <(measure "$work/sos/run" \
  sos report --batch --quiet --tmp-dir "$work/sos")
sos_file="$(find "$work/sos" -maxdepth 1 -name 'sosreport-*.tar*' ! -name '*.sha256' -print -quit)"
sos_size=0
if [ -n "$sos_file" ]; then sos_size="$(stat -c %s "$sos_file")"; fi

echo "result: $(cat "$work/ours.stdout")"
printf '%-10s %10s %12s %14s\n' "" "wall s" "peak KiB" "package bytes"
printf '%-10s %10s %12s %14s\n' caddiwex "$our_wall" "$our_peak" "$our_size"
printf '%-10s %10s %12s %14s\n' sos "$sos_wall" "$sos_peak" "$sos_size"
python3 - "$our_wall" "$sos_wall" <<'EOF'
import sys
ours, sos = float(sys.argv[1]), float(sys.argv[2])
if sos > 0:
    verdict = "met" if ours * 3 < sos else "NOT met"
    print(f"ratio: {ours / sos:.3f} of sos's wall time (goal under 0.333: {verdict})")
EOF

# Time per stage: the seconds between consecutive lines of the program's
# log, the stage named by the line that opens it.
log="$(find "$work/data" -name 'Caddiwex.log' -print -quit)"
if [ -n "$log" ]; then
  echo "stages (seconds, longest first):"
  python3 - "$log" <<'EOF'
import re, sys
from datetime import datetime
line_re = re.compile(r"^\[([0-9-]+ [0-9:.]+)\] \[[^]]*\] \[([^]]*)\] \[[^]]*\] \[[^]]*\] (.*)$")
lines = []
with open(sys.argv[1], encoding="utf-8-sig", errors="replace") as f:
    for line in f:
        m = line_re.match(line)
        if m:
            t = datetime.fromisoformat(m.group(1).replace(" ", "T"))
            lines.append((t, m.group(2).strip() + ": " + m.group(3).strip()))
stages = [((b[0] - a[0]).total_seconds(), a[1]) for a, b in zip(lines, lines[1:])]
for seconds, text in sorted(stages, reverse=True)[:15]:
    print(f"  {seconds:8.3f}  {text[:100]}")
if lines:
    print(f"  total {(lines[-1][0] - lines[0][0]).total_seconds():.3f} s over {len(lines)} lines")
EOF
fi
