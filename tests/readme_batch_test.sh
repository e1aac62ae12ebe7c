#!/bin/sh
# Runs the README's commands for many tables, as written, on a folder of
# tables with bad ones among them, and on an empty folder; and checks that
# the manual page's EXAMPLES give the same commands.
#   readme_batch_test.sh PROGRAM_DIR README MANUAL_PAGE
set -eu
# Globs and sort in one order, whatever the machine's locale.
LC_ALL=C
export LC_ALL
PATH="$(cd "$1" && pwd):$PATH"
readme=$2
page=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

# The code block under "<!-- batch: $1 -->" in the README.
block() {
  awk -v mark="<!-- batch: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}

# Runs block $1 in folder $2; compares its output and its status with what
# follows, both outputs sorted by line when $3 is "sorted".
check() {
  name=$1 folder=$2 order=$3 want_status=$4 want_out=$5
  block "$name" >"$scratch/$name.sh"
  if [ ! -s "$scratch/$name.sh" ]; then
    echo "README has no block '$name'" >&2
    fail=1
    return
  fi
  status=0
  out=$(cd "$folder" && sh "$scratch/$name.sh" 2>&1) || status=$?
  if [ "$order" = sorted ]; then
    out=$(printf '%s\n' "$out" | sort)
    want_out=$(printf '%s\n' "$want_out" | sort)
  fi
  if [ "$out" != "$want_out" ] || [ "$status" != "$want_status" ]; then
    printf '%s in %s: status %s, printed:\n%s\nexpected status %s and:\n%s\n' \
      "$name" "$folder" "$status" "$out" "$want_status" "$want_out" >&2
    fail=1
  fi
}

# A batch: five whole tables (blend 5), one of them named in upper case as
# tables copied from Windows often are, one with a line feed in its name
# and one with a backslash, which an echo of some shells would take for an
# escape; one a byte short of a table, which only a read of every row finds;
# one too short for a row, one too short for an entry, and a folder with a
# table's name.
batch="$scratch/batch"
mkdir -p "$batch/tables/dir.tab"
head -c 1228800 /dev/zero | tr '\000' '\005' >"$batch/tables/a.tab"
cp "$batch/tables/a.tab" "$batch/tables/b.tab"
cp "$batch/tables/a.tab" "$batch/tables/C.TAB"
cp "$batch/tables/a.tab" "$batch/tables/new
line.tab"
cp "$batch/tables/a.tab" "$batch/tables/back\\tslash.tab"
head -c 1228799 "$batch/tables/a.tab" >"$batch/tables/cut.tab"
head -c 100 /dev/zero >"$batch/tables/short.tab"
printf 'ab' >"$batch/tables/tiny.tab"
empty="$scratch/empty"
mkdir -p "$empty/tables"

read_error="Error while reading input file: Incorrect file format?"

check check "$batch" in-order 1 "File: tables/C.TAB has a blend of 5
File: tables/a.tab has a blend of 5
File: tables/b.tab has a blend of 5
File: tables/back\\tslash.tab has a blend of 5
tables/cut.tab: not a whole table (status 4)
tables/dir.tab: not a whole table (status 4)
File: tables/new
line.tab has a blend of 5
tables/short.tab: not a whole table (status 4)
tables/tiny.tab: not a whole table (status 4)"

converted="tables/C.TAB: done
tables/a.tab: done
tables/b.tab: done
tables/back\\tslash.tab: done
tables/cut.tab: status 4: $read_error
tables/dir.tab: status 2: Cannot open input file: tables/dir.tab
tables/new
line.tab: done
tables/short.tab: status 4: $read_error
tables/tiny.tab: status 4: $read_error"
check convert "$batch" in-order 1 "$converted"
check parallel "$batch" sorted 123 "$converted"
for name in convert parallel check; do
  check "$name" "$empty" in-order 0 ""
done

# The tables that could be converted were, and a second run of the same
# batch, as after an interruption, gives the same lines.
report=$(cd "$batch" && Mixfade tables/b.tab | tail -n 1)
if [ "$report" != "File: tables/b.tab has a blend of 32" ]; then
  echo "after the batch: $report" >&2
  fail=1
fi
check convert "$batch" in-order 1 "$converted"

# The README's log of last lines holds a whole line for each run, and the
# manual page gives the same pipeline.
recipe=$(sed -n "s/^\`\(Mixfade t.tab 64 | .* >> log.txt\)\`\.\$/\1/p" "$readme")
if [ -z "$recipe" ]; then
  echo "README has no log recipe" >&2
  fail=1
fi
cp "$batch/tables/a.tab" "$scratch/t.tab"
for run in 1 2 3; do
  (cd "$scratch" && sh -c "$recipe")
done
if [ "$(wc -l <"$scratch/log.txt")" -ne 3 ] ||
  [ "$(sort -u "$scratch/log.txt")" != "100% completed. Done!" ]; then
  echo "the README's log after three runs:" >&2
  od -c "$scratch/log.txt" | tail -n 3 >&2
  fail=1
fi

# The manual page gives the same commands, line for line, once its escapes
# are read.
sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/^ *//' "$page" >"$scratch/page"
for name in convert parallel check; do
  block "$name" | sed 's/^ *//' >"$scratch/want"
  while IFS= read -r line; do
    if ! grep -qxF -- "$line" "$scratch/page"; then
      printf "manual page lacks, from README block %s: %s\n" "$name" "$line" >&2
      fail=1
    fi
  done <"$scratch/want"
done
logged=$(printf '%s\n' "$recipe" | sed 's/t\.tab/scene.tab/; s/log\.txt/convert.log/')
if ! grep -qxF -- "$logged" "$scratch/page"; then
  printf "manual page lacks the README's log recipe: %s\n" "$logged" >&2
  fail=1
fi

exit $fail
