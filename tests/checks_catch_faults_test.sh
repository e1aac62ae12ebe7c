#!/bin/sh
# The project's script tests fail on what they are there to catch: each is
# run on inputs with one fault planted and must fail, and, for the
# hardening check, on a well-made program and pass.
#   checks_catch_faults_test.sh SOURCE_DIR BUILD_DIR COMPILER CMAKE BINDIR
#                               MANDIR
# (BUILD_DIR: the build whose Mixfade is run, which an install's test
# installs.)
set -eu
source=$1 build=$2 compiler=$3 cmake=$4 bindir=$5 mandir=$6
program_dir=$build
tests=$source/tests
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mixfade.checks.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
# expect WHAT STATUS COMMAND...: COMMAND ends 0 where STATUS is "passes",
# and otherwise fails.
expect() {
  what=$1 want=$2
  shift 2
  if "$@" >"$scratch/out" 2>&1; then got=passes; else got=fails; fi
  if [ "$got" != "$want" ]; then
    echo "$what: the check $got" >&2
    sed 's/^/  /' "$scratch/out" >&2
    failures=$((failures + 1))
  fi
}

# The hardening check on a small program built as the case says: a
# protected buffer and a copy into it of unknown length, which gcc and
# clang alike fortify, so that every property can be there or not.
cat >"$scratch/small.cc" <<'SOURCE'
#include <cstdio>
#include <cstring>
int main(int argc, char** argv) {
  char line[64];
  std::strcpy(line, argc > 1 ? argv[1] : "");
  std::printf("%s %d\n", line, argc);
  return 0;
}
SOURCE
hardened="-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE"
linked="-pie -Wl,-z,relro,-z,now,-z,noexecstack"
compiled='"command": "c++ -D_FORTIFY_SOURCE=3 -fstack-protector-strong -fstack-clash-protection -fcf-protection -c /src/tool/small.cc"'
# case name, compile flags, link flags, the compile database's command
# line ("" for an empty database), whether the check passes.
hardening() {
  dir=$scratch/$1
  mkdir "$dir"
  # shellcheck disable=SC2086
  "$compiler" $2 -c "$scratch/small.cc" -o "$dir/small.o" &&
    "$compiler" $3 "$dir/small.o" -o "$dir/small" &&
    ar rc "$dir/libsmall.a" "$dir/small.o" || {
    echo "$1: cannot build the small program" >&2
    failures=$((failures + 1))
    return
  }
  if [ -n "$4" ]; then printf '[{%s}]\n' "$4" >"$dir/commands.json"; else : >"$dir/commands.json"; fi
  expect "hardening, $1" "$5" sh "$tests/hardening_test.sh" "$dir/small" \
    "$dir/libsmall.a" "$dir/commands.json" OFF OFF ON 1 "$compiler"
}
hardening well-made "$hardened" "$linked" "$compiled" passes
hardening no-pie "${hardened% -fPIE}" "-no-pie -Wl,-z,relro,-z,now" "$compiled" fails
hardening executable-stack "$hardened" "-pie -Wl,-z,relro,-z,now,-z,execstack" "$compiled" fails
hardening no-relro "$hardened" "-pie -Wl,-z,norelro,-z,now" "$compiled" fails
hardening lazy-binding "$hardened" "-pie -Wl,-z,relro,-z,lazy" "$compiled" fails
hardening no-stack-protector "$hardened -fno-stack-protector" "$linked" "$compiled" fails
hardening not-fortified "$hardened -U_FORTIFY_SOURCE" "$linked" "$compiled" fails
hardening compiled-without-a-flag "$hardened" "$linked" \
  '"command": "c++ -D_FORTIFY_SOURCE=3 -fstack-protector-strong -fcf-protection -c /src/tool/small.cc"' fails
hardening fortified-at-level-1 "$hardened" "$linked" \
  '"command": "c++ -D_FORTIFY_SOURCE=1 -fstack-protector-strong -fstack-clash-protection -fcf-protection -c /src/tool/small.cc"' fails
hardening no-compile-database "$hardened" "$linked" "" fails

# The install: one that puts a program in place that runs, but is not
# Mixfade (the small one, unstripped).
mkdir "$scratch/install"
cat >"$scratch/install/cmake_install.cmake" <<INSTALL
include("$build/cmake_install.cmake")
if(NOT CMAKE_INSTALL_DO_STRIP)
  file(COPY_FILE "$scratch/well-made/small"
       "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/$bindir/Mixfade")
endif()
INSTALL
expect "install, another program" fails sh "$tests/install_test.sh" \
  "$scratch/install" "$bindir" "$mandir"

# An install whose --strip leaves the program's symbols in it.
mkdir "$scratch/unstripped"
cat >"$scratch/unstripped/cmake_install.cmake" <<INSTALL
include("$build/cmake_install.cmake")
if(CMAKE_INSTALL_DO_STRIP)
  file(COPY_FILE "$build/Mixfade"
       "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/$bindir/Mixfade")
endif()
INSTALL
expect "install, --strip keeping the symbols" fails sh "$tests/install_test.sh" \
  "$scratch/unstripped" "$bindir" "$mandir"

# A sanitizer build that lets UBSan's findings go on.
printf '[{"command": "clang++ -fsanitize=address,undefined -c /src/tool/a.cc"}]\n' \
  >"$scratch/recovering.json"
expect "sanitizers, recovering" fails sh "$tests/sanitizer_flags_test.sh" \
  "$scratch/recovering.json"

# CI's own files with a fault planted in one (FILE, by a sed EXPRESSION),
# on which the check that follows fails; on the files as they are, every
# such check passes.
ci_files=".ci/run CMakePresets.json scripts/install-deps scripts/check-package
  scripts/fuzz scripts/static-analysis packaging/Mixfade.bash-completion
  packaging/copyright"
ci_copy() { # folder
  for file in $ci_files; do
    mkdir -p "$1/$(dirname "$file")"
    cp "$source/$file" "$1/$file"
  done
}
ci_checks() { # folder: each check of CI's files, on that folder
  sh "$tests/ci_presets_test.sh" "$1" &&
    "$cmake" -DSOURCE_DIR="$1" -P "$tests/presets_test.cmake" &&
    bash "$tests/completion_test.sh" "$1/packaging/Mixfade.bash-completion" &&
    sh "$tests/copyright_test.sh" "$1/packaging/copyright" "$source"
}
ci_copy "$scratch/ci-as-is"
expect "CI's files as they are" passes ci_checks "$scratch/ci-as-is"
planted=0
plant() { # what, FILE, EXPRESSION
  planted=$((planted + 1))
  tree=$scratch/ci-$planted
  ci_copy "$tree"
  sed "$3" "$source/$2" >"$tree/$2"
  if cmp -s "$source/$2" "$tree/$2"; then
    echo "$1: cannot plant the fault in $2" >&2
    failures=$((failures + 1))
    return
  fi
  expect "$1" fails ci_checks "$tree"
}
# shellcheck disable=SC2016
{
  plant "a stage that swallows its failure" .ci/run \
    's/^  "\$@" || status=\$?$/  "$@" || true/'
  plant "stage ending 0 on a failure" .ci/run 's/^    exit "\$status"$/    :/'
  plant "the debug stage left out" .ci/run 's/^stage "debug preset"/: &/'
  plant "the debug stage commented out" .ci/run 's/^stage "debug preset"/# &/'
  plant "the ordinary user's stage as root" .ci/run 's/--reuid=65534/--reuid=0/'
  plant "the ordinary user's stage made to pass" .ci/run \
    's/ sh "\$unprivileged"$/ sh "$unprivileged" || true/'
  plant "the format check made to pass" .ci/run \
    's/--dry-run --Werror"$/--dry-run --Werror" || true/'
  plant "the format check without --Werror" .ci/run 's/--dry-run --Werror/--dry-run/'
  plant "fuzzing for 1 s" .ci/run 's/scripts\/fuzz [0-9]*$/scripts\/fuzz 1/'
  plant "install-deps without --all" .ci/run 's/install-deps --all$/install-deps/'
  plant "CI without pipefail" .ci/run 's/^set -euo pipefail$/set -eu/'
  plant "a cpu's preset out of the loop" .ci/run 's/ ppc64el / /'
  plant "the test workflow without its tests" CMakePresets.json \
    's/, {"type": "test", "name": "test"}//'
  plant "the clang presets without -Werror" CMakePresets.json \
    '/"name": "clang",/,/}/s/"MIXFADE_WERROR": "ON"/"MIXFADE_WERROR": "OFF"/'
  plant "install-deps without GoogleTest" scripts/install-deps 's/ libgtest-dev//'
  plant "check-package tolerating lintian's warnings" scripts/check-package \
    's/--fail-on error,warning/--fail-on error/'
  plant "check-package not comparing the packaged program's report" \
    scripts/check-package 's/^test "\$report" = "File: t2.tab has a blend of 7" || {$/true || {/'
  plant "check-package not checking the strip" scripts/check-package \
    's/grep -q .\\\.symtab.; then$/false; then/'
  plant "check-package not checking the ZIP's CR LF" scripts/check-package \
    's/<(sed .s\/\$\/\\r\/. /<(cat /'
  plant "the completion offering a folder named *.tab twice" \
    packaging/Mixfade.bash-completion 's/\[\[ -d \$file \]\] || //'
  plant "the completion offering a folder without its slash" \
    packaging/Mixfade.bash-completion 's/complete -o filenames -F/complete -F/'
  plant "the copyright for tool/ alone" packaging/copyright 's/^Files: \*$/Files: tool\/*/'
}

# The completion: one that offers every file for every word.
cat >"$scratch/completion" <<'COMPLETION'
_mixfade() { COMPREPLY=($(compgen -f -- "${COMP_WORDS[COMP_CWORD]}")); }
complete -o filenames -F _mixfade Mixfade
COMPLETION
expect "completion, offers a file for the blend" fails \
  bash "$tests/completion_test.sh" "$scratch/completion"

# The README's batch recipes: one that ends 0 though a table failed, and
# one left out.
sed 's/^\[ "\$failed" -eq 0 \]$/true/' "$source/README.md" >"$scratch/README.md"
if cmp -s "$source/README.md" "$scratch/README.md"; then
  echo "README batch: cannot plant a recipe that ends 0" >&2
  failures=$((failures + 1))
fi
expect "README batch, a failure ending 0" fails sh "$tests/readme_batch_test.sh" \
  "$program_dir" "$scratch/README.md" "$source/doc/Mixfade.1.in"
sed '/<!-- batch: parallel -->/d' "$source/README.md" >"$scratch/README.md"
expect "README batch, a recipe left out" fails sh "$tests/readme_batch_test.sh" \
  "$program_dir" "$scratch/README.md" "$source/doc/Mixfade.1.in"

# The case check that the script tests share counts a case that ended
# otherwise, or printed otherwise, and only those.
counted=$(
  . "$tests/script_cases.sh"
  expect "as wanted" 1 "found" 1 "it was found" 2>/dev/null
  expect "another status" 1 "found" 0 "it was found" 2>/dev/null
  expect "another text" 1 "found" 1 "it was lost" 2>/dev/null
  echo "$failures"
)
if [ "$counted" != 2 ]; then
  echo "script_cases.sh counted $counted of 2 cases that went otherwise" >&2
  failures=$((failures + 1))
fi

# The fuzz script: one that passes whatever its targets find.
mkdir -p "$scratch/fuzz-tree/scripts"
printf '#!/usr/bin/env bash\necho "fuzzing: no failure"\n' \
  >"$scratch/fuzz-tree/scripts/fuzz"
expect "fuzz script, passes every finding" fails \
  sh "$tests/fuzz_script_test.sh" "$scratch/fuzz-tree"

# The build's defaults: a tree whose default build links dynamically.
mkdir "$scratch/tree"
(cd "$source" && tar -c --exclude=./build --exclude=./.git .) |
  tar -x -C "$scratch/tree"
sed -i 's/"Link Mixfade statically: it starts faster and maps less memory" ON)/"Link Mixfade statically: it starts faster and maps less memory" OFF)/' \
  "$scratch/tree/CMakeLists.txt"
if cmp -s "$source/CMakeLists.txt" "$scratch/tree/CMakeLists.txt"; then
  echo "defaults: cannot plant a dynamic default in CMakeLists.txt" >&2
  failures=$((failures + 1))
fi
expect "defaults, linked dynamically" fails \
  sh "$tests/defaults_test.sh" "$cmake" "$scratch/tree"

# The docs' figures: the docs as they are pass; a build setting the build
# lacks, CI fuzzing for a time that the docs do not give, and
# a README message for status 5 that the program does not print.
docs_tree() {
  rm -rf "$scratch/docs"
  mkdir -p "$scratch/docs/tests" "$scratch/docs/cmake"
  cp -R "$source/README.md" "$source/CMakeLists.txt" \
    "$source/CMakePresets.json" "$source/doc" "$source/.ci" "$scratch/docs/"
  cp "$source/tests/end_to_end.cmake" "$scratch/docs/tests/"
  cp "$source"/cmake/*.cmake "$scratch/docs/cmake/"
}
docs_tree
expect "docs, as they are" passes \
  sh "$tests/docs_facts_test.sh" "$scratch/docs" "$program_dir/Mixfade"
docs_fault() { # what, file, sed script
  docs_tree
  sed -i "$3" "$scratch/docs/$2"
  if cmp -s "$source/$2" "$scratch/docs/$2"; then
    echo "docs: cannot plant $1 in $2" >&2
    failures=$((failures + 1))
  fi
  expect "docs, $1" fails \
    sh "$tests/docs_facts_test.sh" "$scratch/docs" "$program_dir/Mixfade"
}
docs_fault "a setting the build lacks" doc/building.md \
  's/-DMIXFADE_HARDEN=OFF/-DMIXFADE_HARDENED=OFF/'
docs_fault "a fuzz time not CI's" .ci/run \
  's/^stage "fuzz" scripts\/fuzz [0-9]*$/stage "fuzz" scripts\/fuzz 1/'
docs_fault "a message not the program's" README.md 's/Disk full?`/Disk gone?`/'

test "$failures" -eq 0
echo "every script test fails on the fault planted in its input"
