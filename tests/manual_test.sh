#!/bin/sh
# The manual page renders without a single warning, and its header names the
# build's version.
#   manual_test.sh PAGE VERSION
set -eu
warnings=$(groff -man -ww -z "$1" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
header=$(head -n 1 "$1")
case $header in
*"\"Mixfade $2\""*) ;;
*)
  echo "manual page header names no version $2: $header" >&2
  exit 1
  ;;
esac
echo "manual page renders cleanly, as Mixfade $2"
