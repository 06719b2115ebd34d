#!/bin/bash
# Runs one display test on an X server of its own, so that display tests can
# run side by side: the screen and the clipboard belong to a server, and no
# two tests share one. Xvfb picks a free display number itself (-displayfd),
# so parallel starts never race for one. Without Xvfb the test runs as it is
# and uses $DISPLAY, or skips with its own message where there is none. The
# screen is 1280 x 1024, or the WIDTHxHEIGHT of $VRL_SCREEN. With
# $VRL_SERVER_AUTH (an X authority file) the server lets in only clients
# that show a cookie of that file.
#   [VRL_SCREEN=800x600] [VRL_SERVER_AUTH=FILE] with_private_display.sh TEST-PROGRAM [ARGUMENTS...]
#
# The server leaves nothing behind however the test ends. Killed with
# SIGKILL, Xvfb would leave its socket in /tmp/.X11-unix and its lock in
# /tmp: so it runs outside this script's process tree and process group,
# under a watcher in a session of its own (its parent gone at once), where
# neither CTest's time limit (which kills the test's tree) nor Ctrl+C or a
# supervisor (which signal its group) reach them. The watcher makes the
# scratch folder of the server's FIFOs and log itself and removes it again,
# and ends the server with SIGTERM, on which it removes its socket and lock,
# as soon as this script lets go of its end of the pipe between them: when
# it ends or is killed, at any point. This script makes nothing on disk.
#
# For the tests of this script, VRL_DISPLAY_PAUSE names a point where it
# says "paused <point>" on standard output and stops (SIGSTOP): "folder",
# once the watcher has made its folder, and "server", once the server has
# told its display number (said after the point's name), before the test
# starts.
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

pause_at() {
  if [ "${VRL_DISPLAY_PAUSE:-}" = "$1" ]; then
    echo "paused $*"
    kill -STOP $$
  fi
}

# The watcher: $1 the screen, $2 the server's authority file (empty: none).
# Its standard output is the pipe to this script: the scratch folder's name
# first, then zeros, until the pipe is full and the write waits; the write
# fails once no reader of the pipe is left, which is when this script has
# let go of it (a write to a pipe without readers fails rather than ending
# the watcher). The FIFO "number" takes the server's display number to this
# script; "ended" stays open in the watcher and the server until both have
# ended.
watcher='
  trap "" PIPE
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vrl-display.XXXXXX") || exit 1
  if mkfifo "$scratch/number" "$scratch/ended" && exec 7<>"$scratch/ended"; then
    Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp -noreset ${2:+-auth "$2"} \
      3>"$scratch/number" 2>"$scratch/server.log" </dev/null >/dev/null &
    server=$!
    echo "$scratch"
    cat /dev/zero 2>/dev/null
    kill -TERM "$server" 2>/dev/null
    wait "$server"
  fi
  rm -rf "$scratch"
'
exec 9< <(exec setsid -f sh -c "$watcher" with_private_display "$screen" "${VRL_SERVER_AUTH:-}" \
  </dev/null 2>/dev/null)
scratch=""
IFS= read -r scratch <&9
if [ -z "$scratch" ]; then
  echo "with_private_display: the watcher of the X server did not start" >&2
  exit 1
fi
# The watcher holds "ended" open: this opens at once.
exec 8<"$scratch/ended"
pause_at folder

# Lets go of the watcher's pipe, then waits for the watcher and the server
# to end, and exits with $1.
finish() {
  exec 9<&-
  cat <&8 >/dev/null
  exit "$1"
}

number=""
read -r number <"$scratch/number" || true
if [ -z "$number" ]; then
  echo "with_private_display: Xvfb did not start:" >&2
  cat "$scratch/server.log" >&2
  finish 1
fi
pause_at server ":$number"
# The server holds its log open and the number is read: the folder goes
# now (the watcher removes it too, if this script is killed first).
rm -rf "$scratch"

DISPLAY=":$number" "$@" 8<&- 9<&-
finish "$?"
