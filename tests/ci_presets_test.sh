#!/bin/sh
# CI runs every workflow preset: each is named by .ci/run, or by a script
# that .ci/run runs, and each linux-* preset's processor is in .ci/run's
# loop over them.  .ci/run stops at its first failure, and every check it
# makes can fail: the format check with --Werror, no stage made to pass.
#   ci_presets_test.sh SOURCE_DIR
set -eu
cd "$1"
ci_fails() {
  echo "$*" >&2
  exit 1
}
grep -qx 'set -euo pipefail' .ci/run || ci_fails ".ci/run does not stop at a failure"
grep -q 'clang-format --dry-run --Werror' .ci/run ||
  ci_fails ".ci/run's format check cannot fail"
if grep -E '^ *stage ' .ci/run | grep -qE '\|\| *true|; *true|stage "[^"]*" (true|:) '; then
  ci_fails ".ci/run has a stage made to pass"
fi
cpus=$(sed -n '/^for cpu in/,/; do$/p' .ci/run | tr -d '\\' |
  sed -e 's/^for cpu in//' -e 's/; do$//')
scripts=$(sed -n 's,^.*stage "[^"]*" \(scripts/[a-z-]*\).*$,\1,p' .ci/run)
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
    if cat .ci/run $scripts | grep -v '^ *#' |
      grep -qE -- "--preset \"?$name\"?( |$)"; then
      continue
    fi
    ;;
  esac
  echo "CI does not run the workflow preset $name" >&2
  missing=1
done
test "$missing" -eq 0
echo "CI runs every workflow preset"
