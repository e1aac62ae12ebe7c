#!/bin/sh
# scripts/static-analysis fails on what either of its checkers finds, in
# any of the tool's sources, and passes over the unit tests: run on a
# scratch tree of three sources, one of them with a finding planted that
# only clang-tidy, or only cppcheck, reports.
#   static_analysis_test.sh SOURCE_DIR
set -eu
source=$1
. "$(dirname "$0")/script_cases.sh"
for checker in clang-tidy cppcheck; do
  if ! command -v "$checker" >/dev/null; then
    why="every case: $checker is not installed (scripts/install-deps)"
    echo "case left out: $why"
    if [ -n "${MIXFADE_SKIPPED_DIR:-}" ]; then
      mkdir -p "$MIXFADE_SKIPPED_DIR"
      echo "static_analysis_fails_on_findings: $why" \
        >"$MIXFADE_SKIPPED_DIR/static_analysis_fails_on_findings"
    fi
    exit 77
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/scripts" "$scratch/tool" "$scratch/build"
cp "$source/scripts/static-analysis" "$scratch/scripts/"
cp "$source/.clang-tidy" "$scratch/"

# The compile database as CMake writes it, one line a field.
{
  echo '['
  separator=
  for name in first.cc last.cc planted_test.cc; do
    printf '%s{\n  "directory": "%s/build",\n' "$separator" "$scratch"
    printf '  "command": "c++ -std=c++20 -Wall -Wextra -c %s/tool/%s",\n' \
      "$scratch" "$name"
    printf '  "file": "%s/tool/%s"\n}' "$scratch" "$name"
    separator=',
'
  done
  printf '\n]\n'
} >"$scratch/build/compile_commands.json"

clean='int sum(int a, int b) { return a + b; }'
# Braces left out: clang-tidy's readability check alone reports it.
tidy_finding='int sign(int x) {
  if (x > 0) return 1;
  return 0;
}'
# A pointer that could point to const: cppcheck's style check alone.
cppcheck_finding='int value(int* p) { return *p; }'

# case: what the last source holds, the status, and a text of the output
check() {
  what=$1 last=$2 status=$3 text=$4
  printf '%s\n' "$clean" >"$scratch/tool/first.cc"
  printf '%s\n' "$last" >"$scratch/tool/last.cc"
  # The unit tests are not the tool's code: findings there do not count.
  printf '%s\n%s\n' "$tidy_finding" "$cppcheck_finding" \
    >"$scratch/tool/planted_test.cc"
  out=$(bash "$scratch/scripts/static-analysis" build 2>&1) && got=0 || got=$?
  expect "$what" "$status" "$text" "$got" "$out"
}
check "clean" "$clean" 0 "static analysis: clean"
check "clang-tidy finding" "$tidy_finding" 1 "last.cc:2:"
check "cppcheck finding" "$cppcheck_finding" 1 "[constParameter]"
test "$failures" -eq 0
echo "static analysis fails on each checker's finding in any source"
