#!/bin/sh
# Run by ctest before the tests and after them (CTestCustom.cmake): empties
# the folder where each test that skipped itself, or left a case out, says
# why (tests/skip_reasons.cc), and then prints what they said, which
# ctest's own lines leave out ("***Skipped").
#   skipped_reasons.sh clear|print FOLDER
set -eu
folder=$2
case $1 in
clear)
  rm -rf "$folder"
  mkdir -p "$folder"
  ;;
print)
  if [ -d "$folder" ] && [ -n "$(ls -A "$folder")" ]; then
    echo "Skipped, and why:"
    cat "$folder"/* | sort -u | sed 's/^/  /'
  fi
  ;;
*)
  echo "usage: skipped_reasons.sh clear|print FOLDER" >&2
  exit 2
  ;;
esac
