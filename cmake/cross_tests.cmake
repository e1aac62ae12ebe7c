# The end-to-end tests of a cross-built Mixfade, included by CMakeLists.txt
# when it cross-builds: they are built for this machine (a second, native
# configure of tests/cross) and run the program through the cross-compiling
# emulator (Wine, qemu-user), or as it is where there is none (32-bit x86 on
# a 64-bit kernel).  The tests are named end_to_end_0 to end_to_end_3.
if(MIXFADE_NEEDS_EMULATOR AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR
    "the tests of this cross build run the program under ${MIXFADE_NEEDS_EMULATOR}, "
    "which was not found: install it (scripts/install-deps), or configure "
    "with -DBUILD_TESTING=OFF")
endif()
# Under Wine, Windows programs of the tests' own stand for another program
# that holds a file open, and for Mixfade.exe ending as its argument says.
set(file_holder_definition)
if(WIN32)
  add_executable(file_holder tests/windows/file_holder.cc)
  target_link_options(file_holder PRIVATE -municode -static)
  add_executable(ends_as_named tests/windows/ends_as_named.cc)
  target_link_options(ends_as_named PRIVATE -municode -static)
  set(file_holder_definition -DMIXFADE_FILE_HOLDER=$<TARGET_FILE:file_holder>
      -DMIXFADE_ENDS_AS_NAMED=$<TARGET_FILE:ends_as_named>)
endif()
include(ExternalProject)
if(WIN32)
  # The Windows suite knows its program, its runner and its helpers when it
  # is compiled: a build of its own.
  ExternalProject_Add(cross_tests
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/cross
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/cross_tests
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=Release
      -DMIXFADE_WERROR=${MIXFADE_WERROR}
      -DMIXFADE_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
      -DMIXFADE_PROGRAM=$<TARGET_FILE:Mixfade>
      -DMIXFADE_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR}
      -DMIXFADE_WINDOWS_PROGRAM=ON
      -DMIXFADE_VERSION=${MIXFADE_VERSION}
      ${file_holder_definition}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  set(end_to_end_program ${CMAKE_CURRENT_BINARY_DIR}/cross_tests/mixfade_tests)
else()
  # Every Linux cross build runs one suite, built once for this machine and
  # told its program and runner at run time: the presets build it in
  # build/linux-cross-tests, so that each build after the first only checks
  # that it is up to date (two of them are not built at the same time); a
  # build of no preset builds its own.
  set(MIXFADE_LINUX_CROSS_TESTS_DIR ${CMAKE_CURRENT_BINARY_DIR}/cross_tests
      CACHE PATH "Where the cross builds of Linux build their one suite")
  ExternalProject_Add(cross_tests
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/cross
    BINARY_DIR ${MIXFADE_LINUX_CROSS_TESTS_DIR}
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=Release
      -DMIXFADE_WERROR=${MIXFADE_WERROR}
      -DMIXFADE_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
      -DMIXFADE_VERSION=${MIXFADE_VERSION}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  set(end_to_end_program ${MIXFADE_LINUX_CROSS_TESTS_DIR}/mixfade_tests)
endif()

enable_testing()
include(${CMAKE_CURRENT_SOURCE_DIR}/tests/end_to_end.cmake)
# The whole suite under an emulator: a generous bound, yet one.
math(EXPR suite_timeout "${MIXFADE_TEST_TIMEOUT} * 6")
# In four parts (gtest's shards), two at a time: a few tests take most of
# the time, and with two parts one core would wait for the other.  The
# Linux suite is told its program and runner.
set(end_to_end_tests)
foreach(shard RANGE 3)
  add_test(NAME end_to_end_${shard} COMMAND ${end_to_end_program})
  list(APPEND end_to_end_tests end_to_end_${shard})
  set_tests_properties(end_to_end_${shard} PROPERTIES ENVIRONMENT
    "GTEST_TOTAL_SHARDS=4;GTEST_SHARD_INDEX=${shard}")
  if(NOT WIN32)
    set_property(TEST end_to_end_${shard} APPEND PROPERTY ENVIRONMENT
      MIXFADE_PROGRAM=$<TARGET_FILE:Mixfade>
      MIXFADE_PROGRAM_RUNNER=${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
endforeach()
set_tests_properties(${end_to_end_tests} PROPERTIES TIMEOUT ${suite_timeout})
# Each test of the suite that skips itself, or leaves a case out, says why
# in a file of its own, which ctest prints after the suite (as the native
# build's tests/CMakeLists.txt does).
set(skipped_dir ${CMAKE_CURRENT_BINARY_DIR}/Testing/Skipped)
set_property(TEST ${end_to_end_tests} APPEND PROPERTY
  ENVIRONMENT MIXFADE_SKIPPED_DIR=${skipped_dir})
set(skipped_reasons ${CMAKE_CURRENT_SOURCE_DIR}/tests/skipped_reasons.sh)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CTestCustom.cmake
     "set(CTEST_CUSTOM_PRE_TEST \"sh '${skipped_reasons}' clear '${skipped_dir}'\")\n"
     "set(CTEST_CUSTOM_POST_TEST \"sh '${skipped_reasons}' print '${skipped_dir}'\")\n")
# A dynamically linked program finds its loader and libraries in the cross
# compiler's tree, where qemu-user is told to look.
if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT WIN32 AND NOT MIXFADE_LINKS_STATIC)
  set_property(TEST ${end_to_end_tests} APPEND PROPERTY
    ENVIRONMENT QEMU_LD_PREFIX=${CMAKE_FIND_ROOT_PATH})
endif()
# The program read for its hardening, with the target's binutils; Mixfade.exe
# is read by the Windows suite itself.
if(NOT WIN32)
  include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/hardening_test.cmake)
  mixfade_add_hardening_test(${MIXFADE_TEST_TIMEOUT})
endif()

# Mixfade.exe runs under Wine.
if(WIN32)
  # Wine keeps its state in a prefix of the build's own, which a fixture
  # makes, keeps one server running for and ends (tests/windows/
  # wine_fixture.sh says how), and whose COM and LPT names lead nowhere.
  # The prefix's first notices on standard error are the fixture's, and
  # never reach the tests.
  get_filename_component(wine_dir ${CMAKE_CROSSCOMPILING_EMULATOR} DIRECTORY)
  find_program(MIXFADE_WINESERVER NAMES wineserver64 wineserver
               HINTS ${wine_dir} NO_CACHE)
  # Names reach Wine from the tests in UTF-8, whatever the locale of the
  # machine that runs them.  Wine keeps its server's folder under TMPDIR,
  # which the suite gives a folder in the build, emptied when the server has
  # stopped.
  set(wine_tmp ${CMAKE_CURRENT_BINARY_DIR}/wine-tmp)
  set(wine_environment
      WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-prefix WINEDEBUG=-all
      LC_ALL=C.UTF-8 TMPDIR=${wine_tmp})
  set(wine_fixture sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/wine_fixture.sh)
  add_test(NAME wine_prefix
           COMMAND ${wine_fixture} set-up ${CMAKE_CROSSCOMPILING_EMULATOR}
                   ${MIXFADE_WINESERVER} ${wine_tmp})
  add_test(NAME wine_ports_lead_to_null
           COMMAND ${wine_fixture} check-ports ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME wine_server_stops
           COMMAND ${wine_fixture} clean-up ${CMAKE_CROSSCOMPILING_EMULATOR}
                   ${MIXFADE_WINESERVER} ${wine_tmp})
  # Each with a bound of its own: a server that outlives its stop would keep
  # "wineserver -w" waiting for ever.  The ports are read after the suite,
  # once its programs have made Wine link them.
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_server_stops PROPERTIES FIXTURES_CLEANUP wine)
  set_tests_properties(wine_ports_lead_to_null PROPERTIES
    FIXTURES_REQUIRED wine DEPENDS "${end_to_end_tests}")
  set_tests_properties(${end_to_end_tests} PROPERTIES FIXTURES_REQUIRED wine)
  set_tests_properties(wine_prefix wine_ports_lead_to_null wine_server_stops
    PROPERTIES ENVIRONMENT "${wine_environment}"
    TIMEOUT ${MIXFADE_TEST_TIMEOUT})
  set_property(TEST ${end_to_end_tests} APPEND PROPERTY
    ENVIRONMENT ${wine_environment})
endif()

# Every test above has its bound, and Mixfade.exe's suite its Wine.
add_test(NAME every_test_is_bounded
         COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND}
                 -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWINDOWS=${WIN32}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/suite_settings_test.cmake)
set_tests_properties(every_test_is_bounded PROPERTIES
                     TIMEOUT ${MIXFADE_TEST_TIMEOUT})
