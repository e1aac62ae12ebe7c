# The Windows build of Mixfade, included by CMakeLists.txt when it builds for
# Windows: Wine for the end-to-end tests, and the package, a ZIP of the
# program with the README and the licence.

# The end-to-end tests (cmake/cross_tests.cmake) run Mixfade.exe under Wine.
if(TARGET cross_tests)
  # Wine keeps its state in a prefix of the build's own.  Debian's wineserver
  # quits the moment its last client does (-p0), and a Wine process started
  # in that moment loses its connection ("recvmsg: Connection reset by
  # peer"); so the fixture makes the prefix, then keeps one server running
  # for the whole suite, detached from ctest's pipes, and stops it at the
  # end, waiting until it is gone.  The first run's notices on standard error never reach the tests.
  get_filename_component(wine_dir ${CMAKE_CROSSCOMPILING_EMULATOR} DIRECTORY)
  find_program(MIXFADE_WINESERVER NAMES wineserver64 wineserver
               HINTS ${wine_dir} NO_CACHE)
  # Names reach Wine from the tests in UTF-8, whatever the locale of the
  # machine that runs them.
  set(wine_environment
      WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-prefix WINEDEBUG=-all
      LC_ALL=C.UTF-8)
  add_test(NAME wine_prefix
           COMMAND sh -c "\"$1\" wineboot --init && \"$2\" -w && \"$2\" -p </dev/null >/dev/null 2>&1"
                   sh ${CMAKE_CROSSCOMPILING_EMULATOR} ${MIXFADE_WINESERVER})
  add_test(NAME wine_server_stops
           COMMAND sh -c "\"$1\" -k; \"$1\" -w; true" sh ${MIXFADE_WINESERVER})
  set_tests_properties(wine_prefix PROPERTIES
    FIXTURES_SETUP wine ENVIRONMENT "${wine_environment}")
  set_tests_properties(wine_server_stops PROPERTIES
    FIXTURES_CLEANUP wine ENVIRONMENT "${wine_environment}")
  set_tests_properties(end_to_end PROPERTIES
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
include(cmake/reproducible.cmake)
include(CPack)
