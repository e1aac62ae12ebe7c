# Run by cpack once it has written packages (CPACK_PACKAGE_FILES names them,
# still in cpack's own folder): puts their checksums in SHA256SUMS in the
# folder they are then copied to, beside those of the other packages of the
# same run, in the form that "sha256sum -c SHA256SUMS" checks.
set(sums_file ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS)
set(lines "")
set(names "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  file(SHA256 ${package} sum)
  list(APPEND lines "${sum}  ${name}")
  list(APPEND names ${name})
endforeach()
if(EXISTS ${sums_file})
  file(STRINGS ${sums_file} old_lines)
  foreach(line IN LISTS old_lines)
    string(REGEX REPLACE "^[0-9a-f]+  " "" name "${line}")
    list(FIND names "${name}" index)  # no policy needed, run by cpack or not
    if(index EQUAL -1)
      list(APPEND lines "${line}")
    endif()
  endforeach()
endif()
list(SORT lines)
list(JOIN lines "\n" text)
file(WRITE ${sums_file} "${text}\n")
