#!/bin/sh
# scripts/fuzz runs every target in fuzz/ and fails where any of them
# fails or is missing: run on a scratch tree of two targets, whose stand-ins
# say that they ran and fail where the case plants a finding, with the
# build left to a cmake that does nothing.
#   fuzz_script_test.sh SOURCE_DIR
set -eu
source=$1
. "$(dirname "$0")/script_cases.sh"
bash=$(command -v bash)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tree/scripts" "$scratch/tree/fuzz/corpus/first" \
  "$scratch/tree/fuzz/corpus/second" "$scratch/bin"
cp "$source/scripts/fuzz" "$scratch/tree/scripts/"
: >"$scratch/tree/fuzz/first_fuzz.cc"
: >"$scratch/tree/fuzz/second_fuzz.cc"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cmake"
chmod +x "$scratch/bin/cmake"

# A target's stand-in: notes its arguments, and finds what is planted.
stand_in() {
  cat <<STANDIN
#!/bin/sh
echo "\$*" >"$scratch/ran.$1"
for arg; do
  case \$arg in -artifact_prefix=*) prefix=\${arg#-artifact_prefix=} ;; esac
done
if [ -f "$scratch/planted.$1" ]; then
  echo "==1==ERROR: a planted finding"
  echo crash >"\${prefix}crash-$1"
  exit 1
fi
echo "stat::number_of_executed_units: 7"
STANDIN
}

# case: the target with a finding planted, or missing; the status; a text
# of the output
check() {
  what=$1 planted=$2 missing=$3 status=$4 text=$5
  rm -rf "$scratch/tree/build" "$scratch"/ran.* "$scratch"/planted.*
  mkdir -p "$scratch/tree/build/fuzz"
  for target in first second; do
    if [ "$target" != "$missing" ]; then
      stand_in "$target" >"$scratch/tree/build/fuzz/${target}_fuzz"
      chmod +x "$scratch/tree/build/fuzz/${target}_fuzz"
    fi
  done
  if [ -n "$planted" ]; then
    : >"$scratch/planted.$planted"
  fi
  out=$(PATH="$scratch/bin:$PATH" "$bash" "$scratch/tree/scripts/fuzz" 2 2>&1) &&
    got=0 || got=$?
  expect "$what" "$status" "$text" "$got" "$out"
  for target in first second; do
    if [ "$target" != "$missing" ] &&
      ! grep -q -- "-max_total_time=2 " "$scratch/ran.$target" 2>/dev/null; then
      echo "$what: $target was not run for 2 s" >&2
      failures=$((failures + 1))
    fi
  done
  if [ -n "$planted" ] && [ ! -f "$scratch/tree/build/fuzz/crashes/crash-$planted" ]; then
    echo "$what: the input that failed $planted was not kept" >&2
    failures=$((failures + 1))
  fi
}
check "no finding" "" "" 0 "fuzzing: no failure"
check "a finding in the first" first "" 1 "fuzz target first failed"
check "a finding in the second" second "" 1 "fuzz target second failed"
check "the second not built" "" second 1 "fuzz target second failed"
test "$failures" -eq 0
echo "fuzzing runs every target and fails on any one's finding"
