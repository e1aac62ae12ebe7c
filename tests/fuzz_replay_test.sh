#!/bin/sh
# A fuzz target's check, built without libFuzzer, on its corpus: the seeds
# and every input that once made the target fail.  Its scratch files lie
# in a folder of this test's own, which goes with it.
#   fuzz_replay_test.sh REPLAY CORPUS
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mixfade.replay.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
TMPDIR=$scratch "$1" "$2"
