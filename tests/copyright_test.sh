#!/bin/sh
# packaging/copyright gives every file of the source a licence: each
# tracked file (in a source tarball, each file its packaging/source-files
# lists; in a tree without either, each file but the builds') matches a
# pattern of a Files: stanza.
#   copyright_test.sh COPYRIGHT SOURCE_DIR
set -eu
copyright=$1 source=$2
if [ -f "$source/packaging/source-files" ]; then
  files=$(cat "$source/packaging/source-files")
elif git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  files=$(git -C "$source" ls-files)
else # a tree of "git archive": every file but the builds'
  files=$(cd "$source" && find . -path ./build -prune -o -type f -print |
    sed 's,^\./,,')
fi
[ -n "$files" ] || {
  echo "no files listed in $source" >&2
  exit 1
}
# The patterns of every Files: field, continued lines and all.
patterns=$(awk '
  /^Files:/ { field = 1; sub(/^Files:[ \t]*/, ""); print; next }
  field && /^[ \t]/ { print; next }
  { field = 0 }' "$copyright" | tr -s ' \t' '\n' | grep -v '^$' || true)
[ -n "$patterns" ] || {
  echo "$copyright has no Files: stanza" >&2
  exit 1
}
# The patterns are matched, never expanded.
set -f
uncovered=0
for file in $files; do
  covered=0
  for pattern in $patterns; do
    # shellcheck disable=SC2254
    case $file in
    $pattern) covered=1 && break ;;
    esac
  done
  if [ "$covered" -eq 0 ]; then
    echo "$copyright gives $file no licence" >&2
    uncovered=1
  fi
done
test "$uncovered" -eq 0
echo "$copyright gives every file a licence"
