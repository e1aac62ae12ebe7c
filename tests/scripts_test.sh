#!/bin/sh
# Every script of the project answers -h and --help with its usage and ends
# 0, and an argument it does not take with its usage on standard error and
# status 2, before any work: run with no command on the PATH, a script that
# went on to work would fail to find one.
#   scripts_test.sh SOURCE_DIR
set -eu
source_dir=$1
bash=$(command -v bash)
failures=0
for script in scripts/check-package scripts/fuzz scripts/install-deps \
  scripts/static-analysis .ci/run; do
  for help in -h --help; do
    out=$(PATH=/nonexistent "$bash" "$source_dir/$script" $help 2>&1) && status=0 || status=$?
    case $status:$out in
    "0:usage: $script"*) ;;
    *)
      echo "$script $help: status $status, printed: $out" >&2
      failures=$((failures + 1))
      ;;
    esac
  done
  err=$(PATH=/nonexistent "$bash" "$source_dir/$script" --bogus 2>&1 >/dev/null) && status=0 || status=$?
  case $status:$err in
  "2:usage: $script"*) ;;
  *)
    echo "$script --bogus: status $status, printed: $err" >&2
    failures=$((failures + 1))
    ;;
  esac
done
test "$failures" -eq 0
echo "every script answers --help and refuses --bogus"
