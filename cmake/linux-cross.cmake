# Cross-building Mixfade for Linux on another processor with Debian's cross
# compilers (g++-CPU-linux-gnu).  The preset names the processor:
#   cmake --preset linux-s390x   (or -DMIXFADE_CROSS_CPU=s390x
#                                 -DCMAKE_TOOLCHAIN_FILE=this file)
# What is built runs under qemu-user (qemu-user-static), except 32-bit x86,
# which a 64-bit x86 kernel runs as it is.
if(NOT MIXFADE_CROSS_CPU)
  message(FATAL_ERROR "set MIXFADE_CROSS_CPU: i686, s390x, ...")
endif()
# Seen by CMake's own test builds too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIXFADE_CROSS_CPU)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MIXFADE_CROSS_CPU})
set(CMAKE_CXX_COMPILER ${MIXFADE_CROSS_CPU}-linux-gnu-g++)

# Libraries and headers from the cross tree only; programs from this
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MIXFADE_CROSS_CPU}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT (MIXFADE_CROSS_CPU MATCHES "^i[3-6]86$" AND
        CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64"))
  set(MIXFADE_NEEDS_EMULATOR qemu-user)
  set(qemu_cpu ${MIXFADE_CROSS_CPU})
  if(qemu_cpu MATCHES "^i[3-6]86$")
    set(qemu_cpu i386)
  endif()
  find_program(MIXFADE_QEMU NAMES qemu-${qemu_cpu}-static qemu-${qemu_cpu})
  if(MIXFADE_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MIXFADE_QEMU})
  endif()
endif()
