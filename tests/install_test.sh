#!/bin/sh
# Installs the build into a scratch DESTDIR, as "cmake --install" does,
# checks what lands where, that the program keeps its symbols unless the
# install is given --strip, and runs the installed program on a table of
# zeros.
#   install_test.sh BUILD_DIR BINDIR MANDIR
set -eu
build=$1
bindir=$2
mandir=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >/dev/null
root="$scratch/root/usr"
program="$root/$bindir/Mixfade"
for file in "$program" "$root/$mandir/man1/Mixfade.1.gz" \
    "$root/share/bash-completion/completions/Mixfade" \
    "$root/share/doc/mixfade/copyright" "$root/share/doc/mixfade/changelog.gz"; do
  test -f "$file" || { echo "not installed: $file" >&2; exit 1; }
done
test -x "$program" || { echo "not executable: $program" >&2; exit 1; }
readelf -S "$program" | grep -q '\.symtab' || {
  echo "installed without its symbols: $program" >&2
  exit 1
}
DESTDIR="$scratch/stripped" cmake --install "$build" --prefix /usr --strip \
  >/dev/null
if readelf -S "$scratch/stripped/usr/$bindir/Mixfade" | grep -q '\.symtab'; then
  echo "installed with --strip, but not stripped" >&2
  exit 1
fi
gzip -t "$root/$mandir/man1/Mixfade.1.gz"

head -c 1228800 /dev/zero >"$scratch/t.tab"
cd "$scratch"
"$program" t.tab 64 >/dev/null
report=$("$program" t.tab | tail -n 1)
test "$report" = "File: t.tab has a blend of 64" || {
  echo "installed program reported: $report" >&2
  exit 1
}
echo "installed program works"
