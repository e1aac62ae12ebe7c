# Packages that are the same bit for bit whenever they are built from the
# same commit with the same tools, wherever the sources lie.  Every time
# stamp in them is SOURCE_DATE_EPOCH: the one in cpack's environment, or
# else the time of the last commit (read at configure time; a source tree
# without git history has none, and its packages carry the build's time).
# A SHA256SUMS file beside the packages lists their checksums, as
# "sha256sum -c SHA256SUMS" reads them.  Included before CPack.
find_package(Git QUIET)
set(MIXFADE_COMMIT_TIME "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE MIXFADE_COMMIT_TIME
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0)
    set(MIXFADE_COMMIT_TIME "")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_epoch.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/cpack_epoch.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_epoch.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
