#!/bin/sh
# cmake/sha256sums.cmake, as cpack runs it after each of its runs: SHA256SUMS
# holds one line for each package that the folder's runs made, the newest
# sum of each, sorted, and "sha256sum -c" takes it.
#   sha256sums_test.sh CMAKE SOURCE_DIR
set -eu
cmake=$1
script=$2/cmake/sha256sums.cmake
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mixfade.sums.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/staged" "$scratch/out"
# cpack's run over the packages named, each staged with the content given
# and then copied out: "name=content ...".
pack() {
  files=
  for package in "$@"; do
    printf '%s' "${package#*=}" >"$scratch/staged/${package%%=*}"
    files="$files${files:+;}$scratch/staged/${package%%=*}"
  done
  "$cmake" -DCPACK_PACKAGE_DIRECTORY="$scratch/out" \
    -DCPACK_PACKAGE_FILES="$files" -P "$script"
  for package in "$@"; do
    cp "$scratch/staged/${package%%=*}" "$scratch/out/"
  done
}
expect() { # the names whose lines it holds, as "sha256sum" prints them, sorted
  want=$(cd "$scratch/out" && sha256sum "$@" | LC_ALL=C sort)
  got=$(cat "$scratch/out/SHA256SUMS")
  if [ "$got" != "$want" ]; then
    printf 'SHA256SUMS holds:\n%s\nexpected:\n%s\n' "$got" "$want" >&2
    exit 1
  fi
  (cd "$scratch/out" && sha256sum --quiet -c SHA256SUMS)
}
pack b.deb=one c.tar.gz=two
expect b.deb c.tar.gz
pack a.tar.gz=source
expect a.tar.gz b.deb c.tar.gz
pack b.deb=rebuilt
expect a.tar.gz b.deb c.tar.gz
echo "SHA256SUMS names each package once, with its newest sum"
