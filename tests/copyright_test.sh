#!/bin/sh
# packaging/copyright gives every file of the source a licence: each
# tracked file (or, in a source tarball, each file its
# packaging/source-files lists) matches a pattern of a Files: stanza.
#   copyright_test.sh COPYRIGHT SOURCE_DIR
set -eu
copyright=$1 source=$2
if [ -f "$source/packaging/source-files" ]; then
  files=$(cat "$source/packaging/source-files")
else
  files=$(git -C "$source" ls-files)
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
