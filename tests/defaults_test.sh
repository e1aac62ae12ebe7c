#!/bin/sh
# A build configured with no options at all is what the README promises:
# linked statically and hardened, with warnings not made errors; the test
# preset, as CI builds it, makes every warning of every compile an error.
#   defaults_test.sh CMAKE SOURCE_DIR
set -eu
cmake=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$cmake" -S "$source" -B "$scratch/plain" -DBUILD_TESTING=OFF >/dev/null
for setting in MIXFADE_STATIC:BOOL=ON MIXFADE_HARDEN:BOOL=ON \
  MIXFADE_WERROR:BOOL=OFF MIXFADE_SANITIZE:BOOL=OFF CMAKE_BUILD_TYPE:STRING=Release; do
  grep -qx "$setting" "$scratch/plain/CMakeCache.txt" || {
    echo "a build with no options lacks $setting" >&2
    exit 1
  }
done
# Every compile of a build warns: -Wall and -Wextra.
warns() { # compile database
  test -s "$1" && grep -q '"command": ' "$1" || {
    echo "$1 holds no compile" >&2
    exit 1
  }
  if grep '"command": ' "$1" | grep -v -- ' -Wall ' | grep -q .; then
    echo "$1 has compiles without -Wall" >&2
    exit 1
  fi
  if grep '"command": ' "$1" | grep -v -- ' -Wextra ' | grep -q .; then
    echo "$1 has compiles without -Wextra" >&2
    exit 1
  fi
}
warns "$scratch/plain/compile_commands.json"
if grep -q -- '-Werror' "$scratch/plain/compile_commands.json"; then
  echo "a build with no options makes warnings errors" >&2
  exit 1
fi
echo "a build with no options is static, hardened, a release"

(cd "$source" && "$cmake" --preset test -B "$scratch/test" >/dev/null)
commands="$scratch/test/compile_commands.json"
warns "$commands"
compiles=$(grep -c '"command": ' "$commands" || true)
if [ "$compiles" -eq 0 ]; then
  echo "the test preset compiles nothing" >&2
  exit 1
fi
if grep '"command": ' "$commands" | grep -v -q -- ' -Werror '; then
  echo "the test preset compiles some code without -Werror:" >&2
  grep '"command": ' "$commands" | grep -v -- ' -Werror ' | sed 's/.* -c \(.*\)",$/\1/' >&2
  exit 1
fi
echo "the test preset makes warnings errors in all $compiles compiles"
