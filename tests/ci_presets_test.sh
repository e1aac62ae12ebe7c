#!/bin/sh
# CI runs every workflow preset: each is named by .ci/run, or by a script
# that .ci/run runs, and each linux-* preset's processor is in .ci/run's
# loop over them.
#   ci_presets_test.sh SOURCE_DIR
set -eu
cd "$1"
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
    if grep -qE -- "--preset \"?$name\"?( |$)" .ci/run $scripts; then
      continue
    fi
    ;;
  esac
  echo "CI does not run the workflow preset $name" >&2
  missing=1
done
test "$missing" -eq 0
echo "CI runs every workflow preset"
