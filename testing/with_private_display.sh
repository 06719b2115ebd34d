#!/bin/sh
# Runs one display test on an X server of its own, so that display tests can
# run side by side: the screen and the clipboard belong to a server, and no
# two tests share one. Xvfb picks a free display number itself (-displayfd),
# so parallel starts never race for one. Without Xvfb the test runs as it is
# and uses $DISPLAY, or skips with its own message where there is none. The
# screen is 1280 x 1024, or the WIDTHxHEIGHT of $VRL_SCREEN.
#   [VRL_SCREEN=800x600] with_private_display.sh TEST-PROGRAM [ARGUMENTS...]
set -u
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
if ! command -v Xvfb >/dev/null 2>&1; then
  exec "$@"
fi

screen=${VRL_SCREEN:-1280x1024}
case "$screen" in
  *[!0-9x]* | *x*x*) screen="" ;;
  [0-9]*x[0-9]*) ;;
  *) screen="" ;;
esac
if [ -z "$screen" ]; then
  echo "with_private_display: VRL_SCREEN=$VRL_SCREEN is no WIDTHxHEIGHT" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vrl-display.XXXXXX") || exit 1
mkfifo "$scratch/number"
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset \
  3>"$scratch/number" 2>"$scratch/server.log" &
server=$!
number=""
read -r number <"$scratch/number" || true
if [ -z "$number" ]; then
  echo "with_private_display: Xvfb did not start:" >&2
  cat "$scratch/server.log" >&2
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$scratch"
  exit 1
fi
# The server holds its log open and the number is read: the folder goes
# now, so that a test killed at its time limit (CTest kills the whole tree,
# this shell too) leaves nothing of it.
rm -rf "$scratch"

DISPLAY=":$number" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit "$status"
