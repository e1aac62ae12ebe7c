#!/bin/bash
# The bash completion offers folders and tab files, named in any case, for
# the first two arguments, and nothing for the third, where only a blend can stand;
# a folder once, whatever its name, and shown with its slash (bash's
# "-o filenames", which tells readline that the offers are files).
#   completion_test.sh COMPLETION_FILE
set -eu
source "$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir tables folder.tab
touch a.tab b.tab notes.txt tables/c.tab UPPER.TAB Mixed.Tab tab

# Completes word number $1 of the rest of the line; prints the offers sorted.
offers() {
    local cword=$1
    shift
    COMP_WORDS=(Mixfade "$@")
    COMP_CWORD=$cword
    _mixfade
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ' -
}

fail=0
expect() {
    if [[ "$1" != "$2" ]]; then
        echo "$3: offered '$1', expected '$2'" >&2
        fail=1
    fi
}
expect "$(offers 1 '')" "Mixed.Tab UPPER.TAB a.tab b.tab folder.tab tables" "first argument"
expect "$(offers 1 'f')" "folder.tab" "a folder named as a tab file"
expect "$(offers 1 'U')" "UPPER.TAB" "first argument by its start"
expect "$(offers 1 'tables/')" "tables/c.tab" "first argument in a folder"
expect "$(offers 2 a.tab '')" "Mixed.Tab UPPER.TAB a.tab b.tab folder.tab tables" "second argument"
expect "$(offers 3 a.tab b.tab '')" "" "blend"
expect "$(offers 4 a.tab b.tab 5 '')" "" "past the blend"
[[ $(complete -p Mixfade) == *"-F _mixfade"* ]] || {
    echo "Mixfade has no completion" >&2
    fail=1
}
[[ $(complete -p Mixfade) == *"-o filenames"* ]] || {
    echo "Mixfade's completion shows a folder without its slash" >&2
    fail=1
}
exit $fail
