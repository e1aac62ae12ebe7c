#!/bin/sh
# scripts/install-deps installs what is missing and nothing else: run with
# stand-ins for dpkg-query (which reports the packages that MISSING names
# as not installed), apt-get (which records what it is asked) and id.
#   install_deps_test.sh SOURCE_DIR
set -eu
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mixfade.deps.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
bash=$(command -v bash)
mkdir "$scratch/bin"
cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/bin/sh
for package in $MISSING; do
  [ "$package" = "$3" ] && exit 1
done
printf 'install ok installed'
STUB
cat >"$scratch/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$APT_LOG"
STUB
printf '#!/bin/sh\necho 0\n' >"$scratch/bin/id"
chmod +x "$scratch/bin/"*
failures=0
# MISSING, the arguments, then the install that apt-get must be asked for
# ("" for none).
check() {
  : >"$scratch/apt.log"
  MISSING=$1 APT_LOG="$scratch/apt.log" PATH="$scratch/bin:$PATH" \
    "$bash" "$source_dir/scripts/install-deps" $2 >/dev/null
  asked=$(sed -n 's/^.* install -y -qq --no-install-recommends //p' "$scratch/apt.log")
  if [ "$asked" != "$3" ]; then
    echo "install-deps $2 with $1 missing installed '$asked', not '$3'" >&2
    failures=$((failures + 1))
  fi
}
check "" "" ""
check "" --all ""
check "strace" "" "strace"
check "xfsprogs" "" "xfsprogs"
check "wine64 strace" --all "strace wine64"
check "g++-i686-linux-gnu" --all "g++-i686-linux-gnu"
check "g++-alpha-linux-gnu" "" ""
test "$failures" -eq 0
echo "install-deps installs what is missing and nothing else"
