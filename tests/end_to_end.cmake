# The end-to-end tests' sources, shared by the native build (tests/) and the
# cross builds (tests/cross/), which run them against a cross-built program.
set(MIXFADE_END_TO_END_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/forms_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/refusals_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/devices_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/file_systems_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/turns_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/windows_test.cc)
# No test may wait forever: a test that outlives this is stopped and fails.
set(MIXFADE_TEST_TIMEOUT 300)
