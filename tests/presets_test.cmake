# The presets are what CI and the README rely on: the test presets fail
# where no test is found, the release preset builds a release, the debug
# preset builds under the sanitizers, every cross preset's compiler is
# one that scripts/install-deps installs (with GoogleTest for the tests),
# every preset CI builds makes
# warnings errors, and every workflow with tests runs them.
#   cmake -DSOURCE_DIR=... -P presets_test.cmake
file(READ ${SOURCE_DIR}/CMakePresets.json presets)
file(READ ${SOURCE_DIR}/scripts/install-deps install_deps)
set(failed OFF)
macro(fail message)
  message(SEND_ERROR "${message}")
  set(failed ON)
endmacro()

# What a named preset of kind sets (its cacheVariables, or one of its
# fields), empty where it sets nothing, following inherits.
function(preset_setting kind name key result)
  string(JSON count LENGTH "${presets}" ${kind})
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON this GET "${presets}" ${kind} ${i} name)
    if(NOT this STREQUAL name)
      continue()
    endif()
    string(JSON value ERROR_VARIABLE missing GET "${presets}" ${kind} ${i}
           ${key})
    if(missing)
      string(JSON parent ERROR_VARIABLE orphan GET "${presets}" ${kind} ${i}
             inherits)
      if(orphan)
        set(value "")
      else()
        preset_setting(${kind} ${parent} "${key}" value)
      endif()
    endif()
    set(${result} "${value}" PARENT_SCOPE)
    return()
  endforeach()
  set(${result} "" PARENT_SCOPE)
endfunction()

preset_setting(testPresets test "execution;noTestsAction" no_tests)
if(NOT no_tests STREQUAL "error")
  fail("the test preset lets a run with no tests pass (noTestsAction ${no_tests})")
endif()
preset_setting(configurePresets release "cacheVariables;CMAKE_BUILD_TYPE" type)
if(NOT type STREQUAL "Release")
  fail("the release preset builds ${type}, not Release")
endif()
preset_setting(configurePresets debug "cacheVariables;MIXFADE_SANITIZE" sanitize)
if(NOT sanitize STREQUAL "ON")
  fail("the debug preset builds without the sanitizers")
endif()

string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  if(NOT name MATCHES "^linux-")
    continue()
  endif()
  preset_setting(configurePresets ${name}
                 "cacheVariables;MIXFADE_CROSS_TRIPLE" triple)
  if(triple STREQUAL "")
    continue()  # the hidden base of the cross presets
  endif()
  if(NOT install_deps MATCHES "g\\+\\+-${triple}[ \n]")
    fail("scripts/install-deps does not install g++-${triple} for ${name}")
  endif()
endforeach()
# The test presets need GoogleTest: a machine that scripts/install-deps
# set up builds the tests.
if(NOT install_deps MATCHES "[ \n]libgtest-dev[ \n]")
  fail("scripts/install-deps does not install libgtest-dev, which the tests need")
endif()

# Every preset that CI builds with warnings (all but the release and the
# packages, which users build with their own compilers) makes them errors,
# and every workflow that has a test preset of its name runs it.
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  string(JSON hidden ERROR_VARIABLE shown GET "${presets}" configurePresets
         ${i} hidden)
  if(hidden STREQUAL "ON" OR name MATCHES "^(release|package)$")
    continue()
  endif()
  preset_setting(configurePresets ${name} "cacheVariables;MIXFADE_WERROR"
                 werror)
  if(NOT werror STREQUAL "ON")
    fail("the ${name} preset builds without -Werror")
  endif()
endforeach()
string(JSON count LENGTH "${presets}" workflowPresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" workflowPresets ${i} name)
  preset_setting(testPresets ${name} configurePreset tested)
  if(tested STREQUAL "")
    continue()  # a workflow without tests of its own
  endif()
  string(JSON steps LENGTH "${presets}" workflowPresets ${i} steps)
  math(EXPR last_step "${steps} - 1")
  set(tests OFF)
  foreach(j RANGE ${last_step})
    string(JSON type GET "${presets}" workflowPresets ${i} steps ${j} type)
    string(JSON step GET "${presets}" workflowPresets ${i} steps ${j} name)
    if(type STREQUAL "test" AND step STREQUAL name)
      set(tests ON)
    endif()
  endforeach()
  if(NOT tests)
    fail("the ${name} workflow does not run its tests")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the presets are not what CI relies on")
endif()
message(STATUS "the presets are what CI relies on")
