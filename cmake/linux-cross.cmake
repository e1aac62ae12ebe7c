# Cross-building Mixfade for Linux on another processor with Debian's cross
# compilers (g++-TRIPLE, as g++-arm-linux-gnueabihf).  The preset names the
# compiler's triple, and the processor as qemu-user names it:
#   cmake --preset linux-armhf   (or -DMIXFADE_CROSS_TRIPLE=arm-linux-gnueabihf
#                                 -DMIXFADE_QEMU_CPU=arm
#                                 -DCMAKE_TOOLCHAIN_FILE=this file)
# What is built runs under qemu-user (qemu-user-static), except where
# MIXFADE_QEMU_CPU is empty: 32-bit x86, which a 64-bit x86 kernel runs as it
# is.
if(NOT MIXFADE_CROSS_TRIPLE)
  message(FATAL_ERROR "set MIXFADE_CROSS_TRIPLE (aarch64-linux-gnu, ...) "
                      "and MIXFADE_QEMU_CPU (aarch64, ...)")
endif()
# Seen by CMake's own test builds too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIXFADE_CROSS_TRIPLE
     MIXFADE_QEMU_CPU)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${MIXFADE_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER ${MIXFADE_CROSS_TRIPLE}-g++)

# Libraries and headers from the cross tree only; programs from this
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MIXFADE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(MIXFADE_QEMU_CPU)
  set(MIXFADE_NEEDS_EMULATOR qemu-user)
  find_program(MIXFADE_QEMU NAMES qemu-${MIXFADE_QEMU_CPU}-static
                                  qemu-${MIXFADE_QEMU_CPU})
  if(MIXFADE_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MIXFADE_QEMU})
  endif()
endif()
