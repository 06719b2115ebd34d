#!/bin/sh
# Names the network namespaces of the labs (testing/netns.h) that tests left
# anywhere below FOLDER, one a line: a lab records each namespace it makes
# as a file of its folder "vrl-lab-*", which sits in the temporary folder of
# the test process that made it (testing/test_process.cpp), so at any depth
# of the suite's. With --remove each namespace goes too, with its
# /etc/netns folder.
#   left_labs.sh FOLDER [--remove]
set -u
[ $# -ge 1 ] || { echo "usage: left_labs.sh FOLDER [--remove]" >&2; exit 2; }
find "$1" -mindepth 2 -type f -path '*/vrl-lab-*/*' ! -path '*/vrl-lab-*/*/*' -printf '%f\n' | sort -u |
  while IFS= read -r ns; do
    echo "$ns"
    if [ "${2:-}" = "--remove" ]; then
      ip netns delete "$ns" >/dev/null 2>&1 || true
      rm -rf "/etc/netns/$ns"
    fi
  done
