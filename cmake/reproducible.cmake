# Packages that are the same bit for bit whenever they are built from the
# same sources with the same tools, wherever the sources lie and in whatever
# form they came: a git clone, a "git archive" tree, or the release's source
# tarball.  Every time stamp in them is SOURCE_DATE_EPOCH: the one in
# cpack's environment, or else the time of packaging/changelog's newest
# entry, as dpkg takes it.  Owners and modes are the same whoever builds
# them (cmake/archive_owners.cmake).  Beside the packages, on POSIX systems, a tarball
# of the sources (cmake/source_tarball.cmake), and a SHA256SUMS file that
# lists their checksums, as "sha256sum -c SHA256SUMS" reads them.  Included
# before CPack.

# The time of the changelog's newest entry, in seconds since 1970: the date
# after its first trailer (" -- Maintainer <address>  Tue, 22 Dec 2026
# 12:00:00 +0000"), read by date(1), which takes the form as Debian writes
# it.
function(mixfade_changelog_time changelog out)
  file(STRINGS ${changelog} trailers REGEX "^ -- .*>  ")
  list(GET trailers 0 trailer)
  string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
  execute_process(COMMAND date -u -d "${date}" +%s
                  OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT time MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${changelog}: date(1) cannot read the time of its "
                        "newest entry, \"${date}\"")
  endif()
  set(${out} ${time} PARENT_SCOPE)
endfunction()

# Whether the sources are a git clone of their own (and not, say, a tarball
# unpacked inside some other clone): then git names the project's files.
find_package(Git QUIET)
set(MIXFADE_GIT "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(git_status EQUAL 0)
    file(REAL_PATH ${top} top)
    file(REAL_PATH ${CMAKE_CURRENT_SOURCE_DIR} source_dir)
    if(top STREQUAL source_dir)
      set(MIXFADE_GIT ${GIT_EXECUTABLE})
    endif()
  endif()
endif()
mixfade_changelog_time(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
                       MIXFADE_SOURCE_TIME)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_epoch.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/cpack_epoch.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_epoch.cmake)

# What the scripts that cpack runs after the packages need to know.
set(CPACK_MIXFADE_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_MIXFADE_GIT ${MIXFADE_GIT})
set(CPACK_MIXFADE_VERSION ${MIXFADE_VERSION})
if(WIN32)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/archive_owners.cmake
                               ${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
else()
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/archive_owners.cmake
                               ${CMAKE_CURRENT_LIST_DIR}/source_tarball.cmake
                               ${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
endif()
