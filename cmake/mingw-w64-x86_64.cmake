# Cross-building Mixfade.exe for 64-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64-posix), and running what is built under Wine.
#   cmake --preset windows     (or -DCMAKE_TOOLCHAIN_FILE=this file)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers from the MinGW-w64 tree only; programs from this
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(MIXFADE_NEEDS_EMULATOR Wine)
find_program(MIXFADE_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT MIXFADE_WINE)
  find_program(MIXFADE_WINE NAMES wine64 wine)
endif()
if(MIXFADE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIXFADE_WINE})
endif()
