#!/bin/sh
# A build configured with no options at all is what the README promises:
# linked statically and hardened, with warnings not made errors.
#   defaults_test.sh CMAKE SOURCE_DIR
set -eu
cmake=$1 source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$cmake" -S "$source" -B "$scratch" -DBUILD_TESTING=OFF >/dev/null
for setting in MIXFADE_STATIC:BOOL=ON MIXFADE_HARDEN:BOOL=ON \
  MIXFADE_WERROR:BOOL=OFF MIXFADE_SANITIZE:BOOL=OFF CMAKE_BUILD_TYPE:STRING=Release; do
  grep -qx "$setting" "$scratch/CMakeCache.txt" || {
    echo "a build with no options lacks $setting" >&2
    exit 1
  }
done
echo "a build with no options is static, hardened, a release"
