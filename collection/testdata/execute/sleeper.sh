# A tool that never ends, with a child that ignores SIGTERM. Tells both
# process ids on standard output, or into the file named by $1.
(trap '' TERM; while :; do sleep 1; done) &
if [ -n "$1" ]; then echo "$$ $!" > "$1"; else echo "$$ $!"; fi
while :; do sleep 1; done
