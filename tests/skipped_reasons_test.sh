#!/bin/sh
# What ctest prints after the suite of a build names each test that skipped
# itself or left a case out, with its reason, and no other: a program of
# such tests is run as ctest runs the suite's (MIXFADE_SKIPPED_DIR set),
# and skipped_reasons.sh prints what it left, after emptying the folder of
# an earlier run's.
#   skipped_reasons_test.sh SKIPPING_PROGRAM
set -eu
program=$1
tests=$(dirname "$0")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mixfade.skipped.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
folder=$scratch/Skipped
mkdir "$folder"
echo "Earlier.Run: an old reason" >"$folder/Earlier.Run"
sh "$tests/skipped_reasons.sh" clear "$folder"
MIXFADE_SKIPPED_DIR=$folder "$program" >"$scratch/out" 2>&1 || {
  cat "$scratch/out" >&2
  exit 1
}
sh "$tests/skipped_reasons.sh" print "$folder" >"$scratch/printed"
cat >"$scratch/expected" <<'PRINTED'
Skipped, and why:
  Skipping.LeavesACaseOut: Mixfade t.tab 64: only root can run it
  Skipping.SkipsItself: needs what this machine lacks
PRINTED
diff "$scratch/expected" "$scratch/printed" >&2 || {
  echo "the skipped tests' reasons are not printed as expected" >&2
  exit 1
}
echo "each skipped test's reason is printed after the suite"
