#!/bin/sh
# A sanitizer build (the debug preset) compiles every file under
# AddressSanitizer and UBSan, and stops at the first finding of either:
# without -fno-sanitize-recover=all, UBSan prints a finding and lets the
# run go on, and the test passes.
#   sanitizer_flags_test.sh COMPILE_COMMANDS
set -eu
commands=$1
grep -q '"command": ' "$commands" || {
  echo "$commands holds no compile" >&2
  exit 1
}
for flag in -fsanitize=address,undefined -fno-sanitize-recover=all; do
  if grep '"command": ' "$commands" | grep -v -q -- " $flag "; then
    echo "$commands has compiles without $flag:" >&2
    grep '"command": ' "$commands" | grep -v -- " $flag " |
      sed 's/.* -c \(.*\)",$/  \1/' >&2
    exit 1
  fi
done
echo "every compile of the build stops at the first finding of its sanitizers"
