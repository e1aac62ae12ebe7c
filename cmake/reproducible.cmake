# Packages that are the same bit for bit whenever they are built from the
# same sources with the same tools, wherever the sources lie.  Every time
# stamp in them is SOURCE_DATE_EPOCH: the one in cpack's environment, or
# else the time of the last commit in a git clone, or else, in a tree
# without its git history (a release's source tarball, "git archive"), the
# time of the newest entry of packaging/changelog, as Debian's tools take
# it.  Read at configure time.  Beside the packages, on POSIX systems, a
# tarball of the sources (cmake/source_tarball.cmake), and a SHA256SUMS file
# that lists their checksums, as "sha256sum -c SHA256SUMS" reads them.
# Included before CPack.

# The time of the changelog's newest entry, from its last line
# (" -- Maintainer <address>  Tue, 22 Dec 2026 12:00:00 +0000"), in seconds
# since 1970.
function(mixfade_changelog_time changelog out)
  file(STRINGS ${changelog} trailers REGEX "^ -- .*  ")
  list(GET trailers 0 trailer)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT trailer MATCHES
     ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "${changelog}: no date on the last line of its "
                        "newest entry: ${trailer}")
  endif()
  # The matches first: every regular expression below overwrites them.
  set(sign ${CMAKE_MATCH_7})
  list(FIND months ${CMAKE_MATCH_2} month)
  set(fields ${CMAKE_MATCH_1} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} ${CMAKE_MATCH_5}
             ${CMAKE_MATCH_6} ${CMAKE_MATCH_8} ${CMAKE_MATCH_9})
  set(names day year hour minute second zone_hours zone_minutes)
  foreach(name IN LISTS names)
    list(POP_FRONT fields field)
    # Without leading zeros, which math() would misread.
    string(REGEX REPLACE "^0+([0-9])" "\\1" ${name} ${field})
  endforeach()
  math(EXPR month "${month} + 1")
  # Days since 1970-01-01 of a date in the proleptic Gregorian calendar,
  # counted from a year that starts in March.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month_from_march "${month} + 9")
  else()
    math(EXPR month_from_march "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month_from_march} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR time "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second} - (${sign}1) * (${zone_hours} * 3600 + ${zone_minutes} * 60)")
  set(${out} ${time} PARENT_SCOPE)
endfunction()

# Whether the sources are a git clone of their own (and not, say, a tarball
# unpacked inside some other clone).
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
set(MIXFADE_SOURCE_TIME "")
if(MIXFADE_GIT)
  execute_process(COMMAND ${MIXFADE_GIT} log -1 --format=%ct
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE MIXFADE_SOURCE_TIME
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0)
    set(MIXFADE_SOURCE_TIME "")  # a clone without a commit yet
  endif()
endif()
if(MIXFADE_SOURCE_TIME STREQUAL "")
  mixfade_changelog_time(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
                         MIXFADE_SOURCE_TIME)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_epoch.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/cpack_epoch.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack_epoch.cmake)

# What the scripts that cpack runs after the packages need to know.
set(CPACK_MIXFADE_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_MIXFADE_GIT ${MIXFADE_GIT})
set(CPACK_MIXFADE_VERSION ${MIXFADE_VERSION})
if(WIN32)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
else()
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/source_tarball.cmake
                               ${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
endif()
