# How Mixfade is linked and hardened, as two INTERFACE targets: the tool
# links both, and so do the programs that the benchmark measures it
# against, so that like is compared with like.  Decided anew at every
# configure, so that switching an option in a build folder switches them.
#
# mixfade_link: statically by default (MIXFADE_STATIC).  The tool needs
# nothing of the C library that it would lose (no name services, no
# locales, nothing loaded at run time), and it starts faster and maps less.
# The packages link it dynamically, as a distribution wants.  Sanitizer
# builds are always dynamic.  MIXFADE_LINKS_STATIC says which it is, and
# MIXFADE_LINKS_STATIC_PIE whether it is static-pie, each as the linked
# program shows it.
#
# mixfade_hardening, on by default (MIXFADE_HARDEN): position-independent
# code, so that the program's addresses are random (a static link is
# static-pie, where the C library has it: not on armhf, armel, mips64el,
# mipsel, ppc64el, riscv64 or s390x), stack protection,
# fortified C library calls (they need optimisation, and sanitizers check
# those calls their own way), and relocations made read-only at start.
# Each compiler flag only where the target takes it without a warning (s390x
# has no -fcf-protection; for alpha and hppa GCC only warns that it ignores
# the stack protector).  Windows gets what MinGW-w64's linker sets by
# default: ASLR, 64-bit ASLR and DEP (DYNAMIC_BASE, HIGH_ENTROPY_VA,
# NX_COMPAT).
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
add_library(mixfade_link INTERFACE)
add_library(mixfade_hardening INTERFACE)

set(MIXFADE_HARDENED OFF)
if(MIXFADE_HARDEN AND NOT WIN32)
  set(MIXFADE_HARDENED ON)
  # Sets POSITION_INDEPENDENT_CODE on every target that links it.
  set_property(TARGET mixfade_hardening
               PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
endif()

# Whether a program compiled with compile_flag and linked with link_flag
# asks for no loader when it starts: some compilers take -static-pie and
# quietly link a dynamic program.  Cached in result.
function(mixfade_links_alone result compile_flag link_flag)
  if(DEFINED ${result})
    return()
  endif()
  set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/mixfade-link-probe)
  file(WRITE ${probe}/probe.cc "int main() { return 0; }\n")
  try_compile(linked ${probe}/build SOURCES ${probe}/probe.cc
              COMPILE_DEFINITIONS ${compile_flag} LINK_OPTIONS ${link_flag}
              COPY_FILE ${probe}/probe${link_flag})
  set(alone OFF)
  if(linked AND CMAKE_READELF)
    execute_process(COMMAND ${CMAKE_READELF} -lW ${probe}/probe${link_flag}
                    OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
    if(NOT failed AND NOT headers MATCHES "INTERP")
      set(alone ON)
    endif()
  endif()
  message(STATUS "Linking ${link_flag} makes a program of its own: ${alone}")
  set(${result} ${alone} CACHE INTERNAL "")
endfunction()

set(MIXFADE_LINKS_STATIC OFF)
set(MIXFADE_LINKS_STATIC_PIE OFF)
if(MIXFADE_STATIC AND NOT MIXFADE_SANITIZE)
  set(MIXFADE_LINKS_STATIC ON)
  if(MIXFADE_HARDENED)
    mixfade_links_alone(MIXFADE_STATIC_PIE_WORKS -fPIE -static-pie)
    set(MIXFADE_LINKS_STATIC_PIE ${MIXFADE_STATIC_PIE_WORKS})
  endif()
  if(MIXFADE_LINKS_STATIC_PIE)
    target_link_options(mixfade_link INTERFACE -static-pie)
  elseif(WIN32)
    # MinGW-w64: the C++ runtime and winpthreads linked in, no DLL of theirs.
    target_link_options(mixfade_link INTERFACE -static)
  else()
    mixfade_links_alone(MIXFADE_STATIC_WORKS "" -static)
    if(NOT MIXFADE_STATIC_WORKS)
      message(FATAL_ERROR "MIXFADE_STATIC is ON, but this compiler does not "
                          "link a static program: configure with "
                          "-DMIXFADE_STATIC=OFF")
    endif()
    target_link_options(mixfade_link INTERFACE -static)
  endif()
elseif(MIXFADE_HARDENED)
  # -pie for the executables whose code is position-independent.
  include(CheckPIESupported)
  check_pie_supported()
endif()

if(MIXFADE_HARDENED)
  # With -Werror, so that a flag the compiler takes with a warning only
  # counts as one it lacks.
  set(CMAKE_REQUIRED_FLAGS -Werror)
  foreach(flag -fstack-protector-strong -fstack-clash-protection
               -fcf-protection)
    string(MAKE_C_IDENTIFIER "MIXFADE_CXX_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
      target_compile_options(mixfade_hardening INTERFACE ${flag})
    endif()
  endforeach()
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT MIXFADE_SANITIZE)
    target_compile_definitions(mixfade_hardening INTERFACE
      $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=3>)
  endif()
  target_link_options(mixfade_hardening INTERFACE LINKER:-z,relro
                      LINKER:-z,now)
endif()
