#!/bin/sh
# CI runs every workflow preset: each is named by a stage of .ci/run, or by
# a script that a stage runs, and each linux-* preset's processor is in
# .ci/run's loop over them.  .ci/run stops at its first failure, and every
# check it makes can fail: its stage function passes a failure on, no stage
# is made to pass or left out, the format check has --Werror, the ordinary
# user's stage runs as nobody, the fuzzing has time to find something, and
# install-deps installs everything.  Each stage is read whole, its
# continued lines joined.
#   ci_presets_test.sh SOURCE_DIR
set -eu
cd "$1"
ci_fails() {
  echo "$*" >&2
  exit 1
}
grep -qx 'set -euo pipefail' .ci/run || ci_fails ".ci/run does not stop at a failure"

# .ci/run with each command on a line of its own, its continued lines
# joined, and its stages.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mixfade.ci.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
sed -e ':joined' -e '/\\$/{N;s/\\\n//;b joined' -e '}' .ci/run |
  tr -s ' ' >"$scratch/run"
grep -E '^ *stage ' "$scratch/run" | sed 's/^ *//' >"$scratch/stages" || true
test -s "$scratch/stages" || ci_fails ".ci/run has no stage"

# The stage function, run as .ci/run runs it: a command that fails fails
# the stage, and so .ci/run; one that passes is timed.
sed -n '/^stage() {/,/^}/p' .ci/run >"$scratch/stage.sh"
test -s "$scratch/stage.sh" || ci_fails ".ci/run has no stage function"
if bash -c 'set -euo pipefail; . "$1"; stage "a failing one" sh -c "exit 3"
            echo "went on"' sh "$scratch/stage.sh" >"$scratch/out" 2>&1 ||
  grep -q 'went on' "$scratch/out"; then
  ci_fails ".ci/run's stage passes a failure over"
fi
bash -c 'set -euo pipefail; . "$1"; stage "a passing one" true' sh \
  "$scratch/stage.sh" 2>"$scratch/out" ||
  ci_fails ".ci/run's stage fails a command that passes"
grep -qx 'ci: a passing one: [0-9]* s' "$scratch/out" ||
  ci_fails ".ci/run's stage does not say how long it took"

# No stage is made to pass, nor put out of the way.
if grep -E '\|\||; *(true|:)( |;|$)|^stage "[^"]*" (true|:)( |$)|set \+e' \
  "$scratch/stages" >&2; then
  ci_fails ".ci/run has a stage made to pass"
fi
if grep -E '^ *(:|true|#+) *stage ' "$scratch/run" >&2; then
  ci_fails ".ci/run has a stage put out of the way"
fi
# stage_runs NAME PATTERN WHAT: the stage of that name runs a command that
# matches PATTERN (WHAT says it in words).
stage_runs() {
  grep -F "stage \"$1\" " "$scratch/stages" | grep -qE -- "$2" ||
    ci_fails ".ci/run's stage \"$1\" does not run $3"
}
stage_runs install-deps '^stage "install-deps" scripts/install-deps --all$' \
  "scripts/install-deps --all"
stage_runs format 'clang-format --dry-run --Werror' "clang-format --Werror"
stage_runs "test preset, as nobody" \
  'setpriv --reuid=65534 --regid=65534 --clear-groups .*cmake --workflow --preset test' \
  "the test preset as nobody (uid 65534)"
fuzz_seconds=$(sed -n 's/^stage "fuzz" scripts\/fuzz \([0-9]*\)$/\1/p' \
  "$scratch/stages")
[ "${fuzz_seconds:-0}" -ge 30 ] ||
  ci_fails ".ci/run fuzzes each target for ${fuzz_seconds:-no} seconds, not 30 or more"

# check-package, which a stage runs, keeps each of its checks: lintian's
# warnings fail it, the packaged program's report is compared, its strip
# and the ZIP's CR LF line ends are checked.  (Each line as the script has
# it, continued lines joined.)
sed -e ':joined' -e '/\\$/{N;s/\\\n//;b joined' -e '}' scripts/check-package |
  tr -s ' ' >"$scratch/check-package"
package_checks() { # what, then a fixed string each line must hold
  what=$1
  shift
  for line in "$@"; do
    grep -qF -- "$line" "$scratch/check-package" ||
      ci_fails "scripts/check-package does not check $what (no line holding: $line)"
  done
}
package_checks "lintian's warnings" 'lintian --pedantic --fail-on error,warning "$@"'
package_checks "the packaged program's report" \
  'test "$report" = "File: t2.tab has a blend of 7" || {'
package_checks "the packaged program's strip" \
  "if readelf -S \"\$scratch/root/usr/bin/Mixfade\" | grep -q '\\.symtab'; then" \
  'its program is not stripped" >&2'
package_checks "the ZIP's CR LF" \
  "cmp \"\$scratch/zipped.txt\" <(sed 's/\$/\\r/' \"\${text#*:}\") || {"
if grep -E '^ *(lint|package_checks|field|sums_hold|built_alike) .*\|\| *(true|:)' \
  "$scratch/check-package" >&2; then
  ci_fails "scripts/check-package has a check made to pass"
fi

cpus=$(sed -n 's/^ *for cpu in \(.*\); do$/\1/p' "$scratch/run")
# shellcheck disable=SC2016
grep -qF 'stage "linux-$cpu preset" cmake --workflow --preset "linux-$cpu"' \
  "$scratch/stages" || ci_fails ".ci/run's loop over the cpus runs no preset"
scripts=$(sed -n 's,^stage "[^"]*" \(scripts/[a-z-]*\).*$,\1,p' "$scratch/stages")
missing=0
for name in $(sed -n 's/^ *{"name": "\([^"]*\)", "steps".*/\1/p' CMakePresets.json); do
  case $name in
  linux-*)
    case " $(echo $cpus) " in
    *" ${name#linux-} "*) continue ;;
    esac
    ;;
  *)
    # shellcheck disable=SC2086
    if { cat "$scratch/stages" && cat $scripts | grep -v '^ *#'; } |
      grep -qE -- "--preset \"?$name\"?( |\)|$)"; then
      continue
    fi
    ;;
  esac
  echo "CI does not run the workflow preset $name" >&2
  missing=1
done
test "$missing" -eq 0
echo "CI runs every workflow preset"
