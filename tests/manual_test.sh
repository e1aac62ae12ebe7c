#!/bin/sh
# The manual page renders without a single warning.
#   manual_test.sh PAGE
set -eu
warnings=$(groff -man -ww -z "$1" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
echo "manual page renders cleanly"
