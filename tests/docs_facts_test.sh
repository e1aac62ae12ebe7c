#!/bin/sh
# What the docs say of CI, the presets and the built program is what
# .ci/run, the test lists, CMakePresets.json, CMakeLists.txt and the
# program say: the fuzz time, the tests' timeouts, the presets of
# building.md's table, the build settings the docs name and the cross
# builds CI runs, and the README's statuses, messages and session at a
# prompt, run as written.
#   docs_facts_test.sh SOURCE_DIR PROGRAM
set -eu
LC_ALL=C
export LC_ALL
source=$(cd "$1" && pwd)
program=$2
case $program in
/*) ;;
*) program=$(pwd)/$program ;;
esac
readme=$source/README.md
building=$source/doc/building.md
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
differs() { # what, what the source says, what the docs say
  if [ "$2" != "$3" ]; then
    printf '%s: the source says\n%s\nthe docs say\n%s\n' "$1" "$2" "$3" >&2
    fail=1
  fi
}
# A text's lines joined into one, so that a phrase may span them.
joined() {
  tr '\n' ' ' <"$1" | tr -s ' '
}

# The fuzz time: building.md's stage of CI ("scripts/fuzz N` (every
# target") and its "CI gives each N s" are what .ci/run runs.
ci_fuzz=$(sed -n 's/^stage "fuzz" scripts\/fuzz \([0-9]*\)$/\1/p' "$source/.ci/run")
if [ -z "$ci_fuzz" ]; then
  echo ".ci/run runs no scripts/fuzz N" >&2
  fail=1
fi
said=$(joined "$building" | grep -o 'scripts/fuzz [0-9]*` (every target' |
  sed 's/^scripts\/fuzz \([0-9]*\).*/\1/')
said="$said $(joined "$building" | grep -o 'CI gives each [0-9]* s' |
  sed 's/CI gives each \([0-9]*\) s/\1/')"
if [ "$(echo $said | wc -w)" -ne 2 ]; then
  echo "building.md gives CI's fuzz time not twice but as: $said" >&2
  fail=1
fi
for said in $said; do
  differs "seconds of each fuzz target in CI" "$ci_fuzz" "$said"
done

# The timeouts: every test's, and each part of a cross build's suite.
timeout=$(sed -n 's/^set(MIXFADE_TEST_TIMEOUT \([0-9]*\))$/\1/p' \
  "$source/tests/end_to_end.cmake")
times=$(sed -n 's/^math(EXPR suite_timeout "${MIXFADE_TEST_TIMEOUT} \* \([0-9]*\)")$/\1/p' \
  "$source/cmake/cross_tests.cmake")
if [ -z "$timeout" ] || [ -z "$times" ]; then
  echo "no timeout found in tests/end_to_end.cmake or cmake/cross_tests.cmake" >&2
  fail=1
else
  suite=$(printf '%d' $((timeout * times)) | sed ':a;s/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/;ta')
  said=$(joined "$building" | grep -o 'Every test has a timeout: [0-9,]* s, and [0-9,]* s for each of the four parts' || true)
  differs "the tests' timeouts" \
    "Every test has a timeout: $timeout s, and $suite s for each of the four parts" "$said"
fi

# building.md's table of presets names every workflow preset, once, and
# each one's folder.
sed -n 's/^ *{"name": "\([^"]*\)", "steps".*/\1/p' "$source/CMakePresets.json" |
  sort >"$scratch/workflows"
sed -n '/^| preset |/,/^$/p' "$building" | sed -n 's/^| \([^|]*\) |.*/\1/p' |
  grep -o '`[^`]*`' | tr -d '`' | sort >"$scratch/table"
differs "the workflow presets of building.md's table" \
  "$(cat "$scratch/workflows")" "$(cat "$scratch/table")"
grep -q '"binaryDir": "${sourceDir}/build/${presetName}"' "$source/CMakePresets.json" ||
  differs "the presets' folder" "(not build/NAME)" "build/NAME"
sed -n '/^| preset |/,/^$/p' "$building" |
  sed -n 's/^| `\([^`]*\)` |.*| `\([^`]*\)` |$/\1 \2/p' >"$scratch/folders"
while read -r name folder; do
  differs "the folder of the preset $name" "build/$name" "$folder"
done <"$scratch/folders"

# Every build setting the docs name (-DNAME=) is one the build offers.
for name in $(cat "$readme" "$source"/doc/*.md | grep -o -- '-D[A-Z][A-Z_]*=' |
  sed 's/^-D\(.*\)=$/\1/' | grep -v '^_' | sort -u); do
  if ! cat "$source/CMakeLists.txt" "$source"/cmake/*.cmake |
    grep -qE "option\($name( |\$)|set\($name .* CACHE "; then
    differs "a build setting the docs name" "(no such setting)" "$name"
  fi
done

# The cross builds CI runs, in the order it runs them.
cpus=$(sed -n '/^for cpu in/,/; do$/p' "$source/.ci/run" | tr -d '\\' |
  sed -e 's/^for cpu in//' -e 's/; do$//' | tr -s ' \n' '  ' | sed 's/^ //; s/ $//')
said=$(joined "$building" | sed -n 's/.*the `linux-\*` workflows: \([^(]*\) (.*/\1/p' |
  sed -e 's/,//g' -e 's/ and / /' -e 's/ *$//')
differs "the cross builds of .ci/run" "$cpus" "$said"

# The README's statuses and messages, from the program: each row's status
# and message (its last line, a percentage line's end dropped) from a run
# that ends with it.
cd "$scratch"
head -c 1228800 /dev/zero >t.tab
printf 'ab' >tiny.tab
message() { # the README's message of a status
  sed -n "s/^| $1 | [^|]* | \`\(.*\)\` |\$/\1/p" "$readme" | sed 's/` \/ `.*//'
}
last_line() {
  tr '\r' '\n' | sed '/^$/d' | tail -n 1
}
for row in "0 t.tab" "2 missing.tab" "3 t.tab t.tab 5" "4 tiny.tab" \
  "5 t.tab /dev/full 5" "6 t.tab 200"; do
  want=${row%% *}
  # shellcheck disable=SC2086
  set -- ${row#* }
  status=0
  out=$("$program" "$@" </dev/null | last_line)
  "$program" "$@" >/dev/null 2>&1 </dev/null || status=$?
  first=$1
  expected=$(message "$want" | sed -e "s|%s|$first|" -e 's/%d/0/')
  differs "README status $want, from Mixfade $*" "$status: $out" "$want: $expected"
done
done_message=$(sed -n 's/^| 0 | [^|]* | `.*` \/ `\(.*\)` |$/\1/p' "$readme")
status=0
out=$("$program" t.tab 0 </dev/null | last_line)
"$program" t.tab 0 >/dev/null </dev/null || status=$?
differs "README status 0, from a conversion" "$status: $out" "0: $done_message"
status=0
"$program" >usage.txt || status=$?
differs "README status 1, from no arguments" 1 "$status"

# The README's session at a prompt, run on a table of blend 32 as a
# terminal would show it: the banner left out, each percentage line
# overwritten by the next.
head -c 1228800 /dev/zero | tr '\000' '\040' >scene.tab
awk '/^\$ Mixfade scene.tab$/ { found = 1 } found && /^```/ { exit } found' \
  "$readme" >"$scratch/session"
if [ ! -s "$scratch/session" ]; then
  echo "README has no session at a prompt" >&2
  fail=1
fi
grep -o '\$ Mixfade [^$]*' "$scratch/session" | sed 's/^\$ //' >commands
: >shown
while IFS= read -r command; do
  printf '$ %s\n' "$command" >>shown
  # shellcheck disable=SC2086
  "$program" ${command#Mixfade } </dev/null | tail -n +13 | sed 's/.*\r//' >>shown
done <commands
differs "the README's session at a prompt" "$(cat shown)" "$(cat "$scratch/session")"

exit $fail
