# The test that reads the built program for what doc/releases.md says of it
# (tests/hardening_test.sh), for the native build and every cross build of
# Linux: the same checks, with the binutils and the compiler of the target.
function(mixfade_add_hardening_test timeout)
  add_test(NAME program_is_hardened
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/hardening_test.sh
                   $<TARGET_FILE:Mixfade> $<TARGET_FILE:mixfade_run>
                   ${PROJECT_BINARY_DIR}/compile_commands.json
                   ${MIXFADE_LINKS_STATIC} ${MIXFADE_LINKS_STATIC_PIE}
                   ${MIXFADE_HARDENED}
                   "$<AND:$<BOOL:${MIXFADE_HARDENED}>,$<NOT:$<BOOL:${MIXFADE_SANITIZE}>>,$<NOT:$<CONFIG:Debug>>>"
                   ${CMAKE_CXX_COMPILER})
  set_tests_properties(program_is_hardened PROPERTIES
                       ENVIRONMENT "READELF=${CMAKE_READELF};NM=${CMAKE_NM}"
                       TIMEOUT ${timeout})
endfunction()
