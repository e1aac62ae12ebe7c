# What the Windows build of Mixfade does differently, included by
# CMakeLists.txt: the program's manifest and version resource, and the
# package, a ZIP of the program with the README and the licence.  (Its tests
# run under Wine: cmake/cross_tests.cmake.)

# The manifest (long paths, run as the user) and the version resource.
enable_language(RC)
set(MIXFADE_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/tool/Mixfade.exe.manifest)
configure_file(tool/windows.rc.in windows.rc @ONLY)
target_sources(Mixfade PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/windows.rc)
# CommandLineToArgvW, for the wide command line.
target_link_libraries(mixfade_run PUBLIC shell32)

# The ZIP: Mixfade.exe, README.md and LICENSE at its top.
install(TARGETS Mixfade RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "mixfade-${MIXFADE_VERSION}-windows-x86_64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
