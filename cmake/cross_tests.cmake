# The end-to-end tests of a cross-built Mixfade, included by CMakeLists.txt
# when it cross-builds: they are built for this machine (a second, native
# configure of tests/cross) and run the program through the cross-compiling
# emulator (Wine, qemu-user), or as it is where there is none (32-bit x86 on
# a 64-bit kernel).  The test is named end_to_end.
if(MIXFADE_NEEDS_EMULATOR AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR
    "the tests of this cross build run the program under ${MIXFADE_NEEDS_EMULATOR}, "
    "which was not found: install it (scripts/install-deps), or configure "
    "with -DMIXFADE_TESTS=OFF")
endif()
include(ExternalProject)
ExternalProject_Add(cross_tests
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/cross
  BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/cross_tests
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DMIXFADE_WERROR=${MIXFADE_WERROR}
    -DMIXFADE_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
    -DMIXFADE_PROGRAM=$<TARGET_FILE:Mixfade>
    -DMIXFADE_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR}
    -DMIXFADE_WINDOWS_PROGRAM=${WIN32}
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

enable_testing()
add_test(NAME end_to_end
         COMMAND ${CMAKE_CURRENT_BINARY_DIR}/cross_tests/mixfade_tests)
