#!/bin/sh
# The program as this build made it, for this machine or another: linked
# statically or not as the build says, its stack never executable, and
# hardened: position-independent where it can be, relocations read-only and
# bound at start, the stack protector and fortified calls, and the flags of
# stack-clash and control-flow protection, each wherever the compiler takes
# it, as the compiler itself says.
#   hardening_test.sh PROGRAM LIBRARY COMPILE_COMMANDS STATIC STATIC_PIE
#                     HARDENED FORTIFIED COMPILER
# (FORTIFIED: 1 where the build fortifies calls, which a debug or sanitizer
# build does not.)
set -eu
program=$1 library=$2 commands=$3 static=$4 static_pie=$5 hardened=$6
fortified=$7 compiler=$8

fail() {
  echo "$program: $*" >&2
  exit 1
}
READELF=${READELF:-readelf}
headers=$("$READELF" -hlW "$program")
dynamic=$("$READELF" -dW "$program")
case $static in
  ON)
    if echo "$headers" | grep -q INTERP; then fail "asks for a loader"; fi
    if echo "$dynamic" | grep -q NEEDED; then fail "needs a shared library"; fi
    ;;
  *) echo "$headers" | grep -q INTERP || fail "is not linked dynamically" ;;
esac
stack=$(echo "$headers" | grep GNU_STACK) || fail "says nothing of its stack"
if echo "$stack" | grep -q 'RWE'; then fail "has an executable stack"; fi
[ "$hardened" = ON ] || exit 0

# Whether the compiler takes flag without a word.
takes() {
  echo 'int f() { return 0; }' |
    "$compiler" -Werror "$1" -x c++ -c - -o /dev/null 2>/dev/null
}

# x86-64's C library links static-pie: a static program there must be one,
# whatever the build thought it could do.
if [ "$static" = ON ] && echo "$headers" | grep -q 'Machine: *Advanced Micro Devices X86-64' &&
  ! echo "$headers" | grep -q 'Type: *DYN'; then
  fail "is static but not static-pie"
fi
if [ "$static" != ON ] || [ "$static_pie" = ON ]; then
  echo "$headers" | grep -q 'Type: *DYN' || fail "is not position-independent"
  echo "$dynamic" | grep -q 'FLAGS_1.*NOW' || fail "is not bound at start"
fi
echo "$headers" | grep -q GNU_RELRO || fail "has no read-only relocations"
symbols=$("${NM:-nm}" "$library")
if takes -fstack-protector-strong; then
  # 32-bit x86 calls its own hidden copy of the failure routine.
  echo "$symbols" | grep -E -q ' U __stack_chk_fail(_local)?$' ||
    fail "has no stack protector"
fi
if [ "$fortified" = 1 ]; then
  # Any checked call but the stack protector's: which calls a compiler
  # fortifies differs (clang leaves printf as it is).
  echo "$symbols" | grep -v -E ' U __stack_chk_fail(_local)?$' |
    grep -E -q ' U __[a-z0-9_]+_chk$' || fail "has no fortified calls"
fi
[ -s "$commands" ] || fail "has no compile commands in $commands"
grep -q -- '-c [^ ]*/tool/[^/ ]*\.cc"' "$commands" ||
  fail "has no compile of the tool in $commands"
# Fortified at a level that checks the calls whose sizes are known only as
# the program runs (2 or 3; 1 leaves those out).
if [ "$fortified" = 1 ] &&
  grep -- '-c [^ ]*/tool/[^/ ]*\.cc"' "$commands" | grep -v '_test\.cc"' |
  grep -v -q -E -- '-D_FORTIFY_SOURCE=[23]( |$)'; then
  fail "has code compiled without -D_FORTIFY_SOURCE=2 or 3"
fi
for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection; do
  if takes "$flag"; then
    if grep -- '-c [^ ]*/tool/[^/ ]*\.cc"' "$commands" | grep -v '_test\.cc"' |
      grep -v -q -- "$flag"; then
      fail "has code compiled without $flag"
    fi
  fi
done
echo "$program: hardened, static $static, static-pie $static_pie"
