# Each argument on a line of its own, in brackets.
for a in "$@"; do printf '[%s]\n' "$a"; done
