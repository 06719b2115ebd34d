#!/bin/sh
# Runs one display test on an X server of its own, so that display tests can
# run side by side: the screen and the clipboard belong to a server, and no
# two tests share one. Xvfb picks a free display number itself (-displayfd),
# so parallel starts never race for one. Without Xvfb the test runs as it is
# and uses $DISPLAY, or skips with its own message where there is none. The
# screen is 1280 x 1024, or the WIDTHxHEIGHT of $VRL_SCREEN.
#   [VRL_SCREEN=800x600] with_private_display.sh TEST-PROGRAM [ARGUMENTS...]
#
# The server leaves nothing behind however the test ends. Killed with
# SIGKILL, Xvfb would leave its socket in /tmp/.X11-unix and its lock in
# /tmp: so it runs outside this script's process tree and process group (a
# session of its own, its parent gone at once), where neither CTest's time
# limit (which kills the test's tree) nor Ctrl+C or a supervisor (which
# signal its group) reach it. A watcher beside it ends it with SIGTERM, on
# which it removes both, as soon as nothing holds this script's end of the
# watcher's pipe: when the script ends or is killed.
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

# $1 the scratch folder, $2 the screen. The server's display number goes
# through the FIFO "number". Standard input is the script's pipe, standard
# output the FIFO "ended", which closes as the watcher ends, after the
# server.
watcher='
  Xvfb -displayfd 3 -screen 0 "$2x24" -nolisten tcp -noreset \
    3>"$1/number" 2>"$1/server.log" </dev/null >/dev/null &
  server=$!
  cat >/dev/null
  kill -TERM "$server" 2>/dev/null
  wait "$server"
'
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vrl-display.XXXXXX") || exit 1
mkfifo "$scratch/alive" "$scratch/ended" "$scratch/number" || {
  rm -rf "$scratch"
  exit 1
}
# Opened for reading and writing, a FIFO waits for no other end: the
# watcher's ends open at once, and a script killed before it holds its own
# (below) leaves the watcher with no writer of "alive" at all.
exec 5<>"$scratch/alive" 8<>"$scratch/ended"
setsid -f sh -c "$watcher" with_private_display "$scratch" "$screen" \
  <"$scratch/alive" >"$scratch/ended" 2>/dev/null 5<&- 8<&-
exec 6>"$scratch/alive" 9<"$scratch/ended" 5<&- 8<&-
number=""
read -r number <"$scratch/number" || true
if [ -z "$number" ]; then
  echo "with_private_display: Xvfb did not start:" >&2
  cat "$scratch/server.log" >&2
  rm -rf "$scratch"
  exit 1
fi
# The server holds its log open and the number is read: the folder goes
# now, so that a test killed at its time limit (CTest kills the whole tree,
# this shell too) leaves nothing of it.
rm -rf "$scratch"

DISPLAY=":$number" "$@" 6>&- 9<&-
status=$?
# The watcher ends the server; the script ends once both have.
exec 6>&-
cat <&9 >/dev/null
exit "$status"
