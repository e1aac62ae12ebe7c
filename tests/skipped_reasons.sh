#!/bin/sh
# Run by ctest after the tests (CTestCustom.cmake): prints each test that
# skipped itself, or left a case out, with its reason, which ctest's own
# lines leave out ("***Skipped").
#   skipped_reasons.sh LAST_TEST_LOG   (read as LAST_TEST_LOG.tmp while
#                                       ctest still writes it)
set -eu
# ctest runs this before it gives its log its name.
log=$1
if [ -f "$log.tmp" ]; then
  log=$log.tmp
fi
reasons=$(awk '
  /^[0-9]+\/[0-9]+ Testing: / { test = $3 }
  /: Skipped$/ { why = 1; next }
  why && /^\[  SKIPPED \]/ { why = 0; next }
  why && NF { print "  " test ": " $0 }
  /^case left out: / { print "  " test ": " substr($0, 16) }
 ' "$log" | sort -u)
if [ -n "$reasons" ]; then
  printf 'Skipped, and why:\n%s\n' "$reasons"
fi
