#!/bin/sh
# Run by ctest after the tests (CTestCustom.cmake): prints each test that
# skipped itself, or left a case out, with its reason, which ctest's own
# lines leave out ("***Skipped").
#   skipped_reasons.sh LAST_TEST_LOG
set -eu
reasons=$(awk '
  /^[0-9]+\/[0-9]+ Testing: / { test = $3 }
  /: Skipped$/ { why = 1; next }
  why && /^\[  SKIPPED \]/ { why = 0; next }
  why && NF { print "  " test ": " $0 }
  /^case left out: / { print "  " test ": " substr($0, 16) }
' "$1" | sort -u)
if [ -n "$reasons" ]; then
  printf 'Skipped, and why:\n%s\n' "$reasons"
fi
