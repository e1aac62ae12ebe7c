# The Windows build of Mixfade, included by CMakeLists.txt when it builds for
# Windows: the end-to-end tests run Mixfade.exe under Wine, and the package
# is a ZIP of the program with the README and the licence.

# The tests are built for this machine (ExternalProject: a second, native
# configure of tests/wine) and run the program through the cross-compiling
# emulator, Wine.
if(NOT MIXFADE_TESTS STREQUAL "OFF" AND CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR
      "the tests of the Windows build run it under Wine, which was not found: "
      "install wine64 (scripts/install-deps), or configure with "
      "-DMIXFADE_TESTS=OFF")
  endif()
  include(ExternalProject)
  ExternalProject_Add(wine_tests
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/wine_tests
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=Release
      -DMIXFADE_WERROR=${MIXFADE_WERROR}
      -DMIXFADE_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
      -DMIXFADE_PROGRAM=$<TARGET_FILE:Mixfade>
      -DMIXFADE_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")

  enable_testing()
  # Wine keeps its state in a prefix of the build's own.  Debian's wineserver
  # quits the moment its last client does (-p0), and a Wine process started
  # in that moment loses its connection ("recvmsg: Connection reset by
  # peer"); so the fixture makes the prefix, then keeps one server running
  # for the whole suite, detached from ctest's pipes, and stops it at the
  # end.  The first run's notices on standard error never reach the tests.
  get_filename_component(wine_dir ${CMAKE_CROSSCOMPILING_EMULATOR} DIRECTORY)
  find_program(MIXFADE_WINESERVER NAMES wineserver64 wineserver
               HINTS ${wine_dir} NO_CACHE)
  set(wine_environment
      WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-prefix WINEDEBUG=-all)
  add_test(NAME wine_prefix
           COMMAND sh -c "\"$1\" wineboot --init && \"$2\" -w && \"$2\" -p </dev/null >/dev/null 2>&1"
                   sh ${CMAKE_CROSSCOMPILING_EMULATOR} ${MIXFADE_WINESERVER})
  add_test(NAME wine_server_stops
           COMMAND sh -c "\"$1\" -k || true" sh ${MIXFADE_WINESERVER})
  add_test(NAME end_to_end_under_wine
           COMMAND ${CMAKE_CURRENT_BINARY_DIR}/wine_tests/mixfade_tests)
  set_tests_properties(wine_prefix PROPERTIES
    FIXTURES_SETUP wine ENVIRONMENT "${wine_environment}")
  set_tests_properties(wine_server_stops PROPERTIES
    FIXTURES_CLEANUP wine ENVIRONMENT "${wine_environment}")
  set_tests_properties(end_to_end_under_wine PROPERTIES
    FIXTURES_REQUIRED wine ENVIRONMENT "${wine_environment}")
endif()

# The ZIP: Mixfade.exe, README.md and LICENSE at its top.
install(TARGETS Mixfade RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mixfade)
set(CPACK_PACKAGE_VERSION ${MIXFADE_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_FILE_NAME "mixfade-${MIXFADE_VERSION}-windows-x86_64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
