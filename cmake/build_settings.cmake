# What every target of Mixfade is compiled with, shared by the main build and
# the native tests of a cross build (tests/cross): link mixfade_settings.

# C++20 without compiler extensions, and the warnings (errors with
# MIXFADE_WERROR, as the test preset asks).
set(CMAKE_CXX_EXTENSIONS OFF)
add_library(mixfade_settings INTERFACE)
target_compile_features(mixfade_settings INTERFACE cxx_std_20)
target_compile_options(mixfade_settings INTERFACE -Wall -Wextra
                       $<$<BOOL:${MIXFADE_WERROR}>:-Werror>)
# 64-bit file offsets and inode numbers on every system, 32-bit ones too:
# without them a table at the start of a file past 2 GiB cannot be opened,
# and a file with a large inode number cannot be told apart from another.
target_compile_definitions(mixfade_settings INTERFACE _FILE_OFFSET_BITS=64)

# The end-to-end tests and the benchmark run program, a path at build time
# or a generator expression for one: target is compiled with its path as
# MIXFADE_BINARY, and with the version it was built as (MIXFADE_VERSION, set
# in CMakeLists.txt and passed on to the tests of a cross build).
function(mixfade_runs_program target program)
  target_compile_definitions(${target} PRIVATE MIXFADE_BINARY="${program}"
                             MIXFADE_VERSION="${MIXFADE_VERSION}")
endfunction()
