# Far more error output than a pipe holds, then one line of output.
head -c 4000000 /dev/zero >&2
echo done
