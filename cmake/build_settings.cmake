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
# A stack that no code runs from, asked of the linker on every ELF system:
# a toolchain's own objects may lack the mark that gives one (mips's do),
# and the linker then makes the whole program's stack executable.
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX LINKER:-z,noexecstack MIXFADE_LINKER_HAS_NOEXECSTACK)
  if(MIXFADE_LINKER_HAS_NOEXECSTACK)
    target_link_options(mixfade_settings INTERFACE LINKER:-z,noexecstack)
  endif()
endif()
# The sanitizers, for every target of a build (MIXFADE_SANITIZE: the debug
# and fuzz presets), and libFuzzer's coverage for the tool's own code in the
# fuzz targets' build (MIXFADE_FUZZ), which links libFuzzer itself.
if(MIXFADE_SANITIZE)
  set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
  target_compile_options(mixfade_settings INTERFACE ${sanitizers}
                         -fno-omit-frame-pointer)
  target_link_options(mixfade_settings INTERFACE ${sanitizers})
endif()
if(MIXFADE_FUZZ)
  target_compile_options(mixfade_settings INTERFACE -fsanitize=fuzzer-no-link)
endif()

# The end-to-end tests and the benchmark run program, a path at build time
# or a generator expression for one: target is compiled with its path as
# MIXFADE_BINARY, and with the version it was built as (MIXFADE_VERSION, set
# in CMakeLists.txt and passed on to the tests of a cross build).
function(mixfade_runs_program target program)
  target_compile_definitions(${target} PRIVATE MIXFADE_BINARY="${program}"
                             MIXFADE_VERSION="${MIXFADE_VERSION}")
endfunction()

# A test program's own code is compiled for a quick build rather than a
# quick run (-O1 after the build type's -O3; a Debug build keeps -O0): what
# it checks is the program it runs, built as the program ships.
function(mixfade_test_program target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
endfunction()
