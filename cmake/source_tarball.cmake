# Run by cpack once it has written packages (cmake/reproducible.cmake): a
# tarball of the sources, mixfade-VERSION.tar.gz with everything under
# mixfade-VERSION/, in the folder that the packages are copied to, and named
# in CPACK_PACKAGE_FILES for SHA256SUMS (cmake/sha256sums.cmake, run next).
# It holds the project's files, and their list as packaging/source-files,
# the last member: in a git clone the files that git tracks; in a tree
# unpacked from such a tarball, the files of that list, whatever else the
# tree has come to hold (a demo.tab, a build); in a "git archive" tree,
# every file but the build folder's.  Run once for each generator, it writes
# the same bytes each time.  Its bytes depend on nothing but those files and
# their modes: names in a fixed order, owner root, every time stamp
# SOURCE_DATE_EPOCH, gzip without a name or time of its own.
set(name mixfade-${CPACK_MIXFADE_VERSION})
set(tarball ${CPACK_PACKAGE_DIRECTORY}/${name}.tar.gz)
set(source_dir ${CPACK_MIXFADE_SOURCE_DIR})
set(list_name packaging/source-files)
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
elseif(EXISTS ${source_dir}/${list_name})
  file(STRINGS ${source_dir}/${list_name} files)
else()
  file(GLOB_RECURSE files RELATIVE ${source_dir} LIST_DIRECTORIES false
       ${source_dir}/*)
  list(FILTER files EXCLUDE REGEX "^(build|\\.git)/")
endif()
list(REMOVE_ITEM files ${list_name})
list(SORT files)
set(stage ${CPACK_PACKAGE_DIRECTORY}/${name}-list)
string(REPLACE ";" "\n" members "${files}")
file(WRITE ${stage}/members "${members}\n")
set(listed ${files} ${list_name})
list(SORT listed)
string(REPLACE ";" "\n" list_text "${listed}")
file(WRITE ${stage}/${list_name} "${list_text}\n")
execute_process(
  COMMAND tar --create --file=- --sort=name --format=gnu --owner=0 --group=0
          --numeric-owner --mtime=@$ENV{SOURCE_DATE_EPOCH}
          --mode=u+rw,go-w,a+rX --no-recursion --transform=s,^,${name}/,
          --directory=${source_dir} --verbatim-files-from
          --files-from=${stage}/members --directory=${stage} ${list_name}
  COMMAND gzip -9 -n
  OUTPUT_FILE ${tarball}
  RESULTS_VARIABLE statuses)
file(REMOVE_RECURSE ${stage})
if(NOT statuses STREQUAL "0;0")
  message(FATAL_ERROR "could not write ${tarball}")
endif()
list(APPEND CPACK_PACKAGE_FILES ${tarball})
