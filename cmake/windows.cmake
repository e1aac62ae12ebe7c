# What the Windows build of Mixfade does differently, included by
# CMakeLists.txt: the program's manifest and version resource, and the
# package, a ZIP of the program with its README and the licence.  (Its tests
# run under Wine: cmake/cross_tests.cmake.)

# The manifest (long paths, run as the user) and the version resource, both
# with the project's version.  The resource compiler records no dependency
# on the manifest it embeds, so it is named here: an edit of it rebuilds the
# resource.
enable_language(RC)
# A version with a tag ("0.1alpha") is a pre-release.
if(MIXFADE_VERSION STREQUAL PROJECT_VERSION)
  set(MIXFADE_FILE_FLAGS 0)
else()
  set(MIXFADE_FILE_FLAGS VS_FF_PRERELEASE)
endif()
set(MIXFADE_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/Mixfade.exe.manifest)
configure_file(tool/Mixfade.exe.manifest.in ${MIXFADE_MANIFEST} @ONLY)
configure_file(tool/windows.rc.in windows.rc @ONLY)
target_sources(Mixfade PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/windows.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/windows.rc
                            PROPERTIES OBJECT_DEPENDS ${MIXFADE_MANIFEST})
# CommandLineToArgvW, for the wide command line.
target_link_libraries(mixfade_run PUBLIC shell32)

# The ZIP: Mixfade.exe, the README for Windows users
# (packaging/windows/README.txt) and LICENSE, both with Windows line ends.
function(mixfade_windows_text source name)
  file(READ ${source} text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name} DESTINATION .)
endfunction()
install(TARGETS Mixfade RUNTIME DESTINATION .)
mixfade_windows_text(packaging/windows/README.txt README.txt)
mixfade_windows_text(LICENSE LICENSE)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "mixfade-${MIXFADE_VERSION}-windows-x86_64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
