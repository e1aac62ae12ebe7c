#!/bin/sh
# Installs the build into a scratch DESTDIR and runs the installed program
# on a table of zeros.
#   install_test.sh BUILD_DIR BINDIR MANDIR
set -eu
build=$1
bindir=$2
mandir=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >/dev/null
program="$scratch/root/usr/$bindir/Mixfade"
page="$scratch/root/usr/$mandir/man1/Mixfade.1"
test -x "$program" || { echo "not installed: $program" >&2; exit 1; }
test -f "$page" || { echo "not installed: $page" >&2; exit 1; }

head -c 1228800 /dev/zero >"$scratch/t.tab"
cd "$scratch"
"$program" t.tab 64 >/dev/null
report=$("$program" t.tab | tail -n 1)
test "$report" = "File: t.tab has a blend of 64" || {
  echo "installed program reported: $report" >&2
  exit 1
}
echo "installed program works"
