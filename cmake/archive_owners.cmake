# Run by cpack once it has written packages (cmake/reproducible.cmake),
# before the source tarball and SHA256SUMS: writes each .deb, tarball and
# ZIP of CPACK_PACKAGE_FILES again, so that its bytes are the same whoever builds
# it and under whatever umask.  CPack records the builder as the owner of a
# tarball's members, and the builder's uid and gid in an extra field of each
# member of a ZIP, and gives the .deb's own members the modes of its
# umask; here every member is owned by 0:0, by number, and the ZIP has no
# extra fields.  Modes are 0755 for directories and programs, 0644
# for the rest; every time stamp is SOURCE_DATE_EPOCH; names in a fixed
# order.
set(stage ${CPACK_PACKAGE_DIRECTORY}/archive-owners)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    # Its members, in their order, with mode 0644, owner 0 and time 0 in
    # the ar headers.
    file(REMOVE_RECURSE ${stage})
    file(MAKE_DIRECTORY ${stage})
    execute_process(COMMAND ar t ${package} OUTPUT_VARIABLE listing
                    RESULT_VARIABLE status)
    string(STRIP "${listing}" listing)
    string(REPLACE "\n" ";" members "${listing}")
    if(status EQUAL 0)
      execute_process(COMMAND ar x ${package} WORKING_DIRECTORY ${stage}
                      RESULT_VARIABLE status)
    endif()
    # CPack makes the directories of data.tar.gz under the umask: written
    # again in its own order and names, with the modes normalized.
    if(status EQUAL 0)
      file(MAKE_DIRECTORY ${stage}/data)
      execute_process(COMMAND tar -tzf ${stage}/data.tar.gz
                      OUTPUT_FILE ${stage}/data.list RESULT_VARIABLE status)
    endif()
    if(status EQUAL 0)
      execute_process(COMMAND tar -xzf ${stage}/data.tar.gz -C ${stage}/data
                      RESULT_VARIABLE status)
    endif()
    if(status EQUAL 0)
      execute_process(
        COMMAND tar --create --file=- --format=gnu --owner=root:0
                --group=root:0 --mtime=@$ENV{SOURCE_DATE_EPOCH}
                --mode=u+rw,go-w,a+rX --no-recursion
                --directory=${stage}/data --verbatim-files-from
                --files-from=${stage}/data.list
        COMMAND gzip -9 -n
        OUTPUT_FILE ${stage}/data.tar.gz
        RESULTS_VARIABLE statuses)
      if(NOT statuses STREQUAL "0;0")
        set(status 1)
      endif()
    endif()
    if(status EQUAL 0)
      file(REMOVE ${package})
      execute_process(COMMAND ar rcD ${package} ${members}
                      WORKING_DIRECTORY ${stage} RESULT_VARIABLE status)
    endif()
    file(REMOVE_RECURSE ${stage})
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not write ${package} again")
    endif()
    continue()
  endif()
  if(NOT package MATCHES "\\.(tar\\.gz|zip)$")
    continue()
  endif()
  file(REMOVE_RECURSE ${stage})
  file(MAKE_DIRECTORY ${stage})
  if(package MATCHES "\\.zip$")
    execute_process(COMMAND unzip -q ${package} -d ${stage}
                    RESULT_VARIABLE status)
  else()
    execute_process(COMMAND tar -xzf ${package} -C ${stage}
                    RESULT_VARIABLE status)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not unpack ${package}")
  endif()
  # As unpacked under the builder's umask: readable by all, programs and
  # directories searchable by all, written by the owner alone.
  execute_process(COMMAND chmod -R u+rw,go-w,a+rX ${stage}
                  RESULT_VARIABLE status)
  file(GLOB_RECURSE members RELATIVE ${stage} LIST_DIRECTORIES true
       ${stage}/*)
  list(SORT members)
  string(REPLACE ";" "\n" listing "${members}")
  file(WRITE ${stage}.list "${listing}\n")
  file(REMOVE ${package})
  if(package MATCHES "\\.zip$")
    # zip takes each member's time from the file, in local time: UTC here.
    execute_process(
      COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${members}
      WORKING_DIRECTORY ${stage} RESULT_VARIABLE touched)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
              zip -q -X -D -9 ${package} -@
      WORKING_DIRECTORY ${stage} INPUT_FILE ${stage}.list
      RESULT_VARIABLE status)
    if(NOT touched EQUAL 0)
      set(status ${touched})
    endif()
  else()
    execute_process(
      COMMAND tar --create --file=- --format=gnu --owner=0 --group=0
              --numeric-owner --mtime=@$ENV{SOURCE_DATE_EPOCH}
              --mode=u+rw,go-w,a+rX --no-recursion --directory=${stage}
              --verbatim-files-from --files-from=${stage}.list
      COMMAND gzip -9 -n
      OUTPUT_FILE ${package}
      RESULTS_VARIABLE status)
    if(status STREQUAL "0;0")
      set(status 0)
    endif()
  endif()
  file(REMOVE_RECURSE ${stage} ${stage}.list)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not write ${package} again")
  endif()
endforeach()
