# Run by cpack once it has written packages (cmake/reproducible.cmake): a
# tarball of the sources, mixfade-VERSION.tar.gz with everything under
# mixfade-VERSION/, in the folder that the packages are copied to, and named
# in CPACK_PACKAGE_FILES for SHA256SUMS (cmake/sha256sums.cmake, run next).
# It holds the files that git tracks, or, in a tree without its git history,
# every file but the build folder's.  Run once for each generator, it writes
# the same bytes each time.  Its bytes depend on nothing but those
# files and their modes: names sorted, owner root, every time stamp
# SOURCE_DATE_EPOCH, gzip without a name or time of its own.
set(name mixfade-${CPACK_MIXFADE_VERSION})
set(tarball ${CPACK_PACKAGE_DIRECTORY}/${name}.tar.gz)
set(source_dir ${CPACK_MIXFADE_SOURCE_DIR})
if(CPACK_MIXFADE_GIT)
  execute_process(COMMAND ${CPACK_MIXFADE_GIT} -c core.quotePath=false
                          ls-files
                  WORKING_DIRECTORY ${source_dir}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ls-files failed in ${source_dir}")
  endif()
  string(STRIP "${listing}" listing)
  string(REPLACE "\n" ";" files "${listing}")
else()
  file(GLOB_RECURSE files RELATIVE ${source_dir} LIST_DIRECTORIES false
       ${source_dir}/*)
  list(FILTER files EXCLUDE REGEX "^(build|\\.git)/")
endif()
list(SORT files)
string(REPLACE ";" "\n" list_text "${files}")
set(list_file ${CPACK_PACKAGE_DIRECTORY}/${name}.files)
file(WRITE ${list_file} "${list_text}\n")
execute_process(
  COMMAND tar --create --file=- --directory=${source_dir}
          --verbatim-files-from --no-recursion --files-from=${list_file}
          --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
          --mtime=@$ENV{SOURCE_DATE_EPOCH} --mode=u+rw,go-w,a+rX
          --transform=s,^,${name}/,
  COMMAND gzip -9 -n
  OUTPUT_FILE ${tarball}
  RESULTS_VARIABLE statuses)
file(REMOVE ${list_file})
if(NOT statuses STREQUAL "0;0")
  message(FATAL_ERROR "could not write ${tarball}")
endif()
list(APPEND CPACK_PACKAGE_FILES ${tarball})
