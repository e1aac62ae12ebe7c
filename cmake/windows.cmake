# What the Windows build of Mixfade does differently, included by
# CMakeLists.txt: the program's manifest and version resource, and the
# package, a ZIP of the program with its README and the licence.  (Its tests
# run under Wine: cmake/cross_tests.cmake.)

# The manifest (long paths, run as the user) and the version resource, both
# with the project's version.  The resource compiler records no dependency
# on the manifest it embeds, so it is named here: an edit of it rebuilds the
# resource.
enable_language(RC)
set(MIXFADE_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/Mixfade.exe.manifest)
configure_file(tool/Mixfade.exe.manifest.in ${MIXFADE_MANIFEST} @ONLY)
configure_file(tool/windows.rc.in windows.rc @ONLY)
target_sources(Mixfade PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/windows.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/windows.rc
                            PROPERTIES OBJECT_DEPENDS ${MIXFADE_MANIFEST})
# CommandLineToArgvW, for the wide command line.
target_link_libraries(mixfade_run PUBLIC shell32)

# The ZIP: Mixfade.exe, the README for Windows users with Windows line ends
# (packaging/windows/README.txt), and LICENSE at its top.
file(READ packaging/windows/README.txt readme)
string(REPLACE "\n" "\r\n" readme "${readme}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/README.txt "${readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             packaging/windows/README.txt)
install(TARGETS Mixfade RUNTIME DESTINATION .)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt LICENSE DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "mixfade-${MIXFADE_VERSION}-windows-x86_64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
