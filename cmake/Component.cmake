add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
  # GCC 12 in optimised builds reports overlapping copies inside libstdc++'s
  # own string concatenation (GCC bug 105329); it stays a warning there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(corvane_warnings INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict>)
  endif()
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# corvane_component(NAME [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_LABELS ...])
# One static library per component folder from its *.cpp files, plus one test
# executable from the *_test.cpp files that sit beside the code. Files named
# *_integration_test.cpp form a second executable labelled "integration".
function(corvane_component name)
  cmake_parse_arguments(A "" "INTEGRATION_LOCK" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(unit "")
  set(integration "")
  foreach(f ${all})
    get_filename_component(base ${f} NAME)
    if(base IN_LIST A_EXCLUDE)
      continue()
    elseif(base MATCHES "_integration_test\\.cpp$")
      list(APPEND integration ${f})
    elseif(base MATCHES "_test\\.cpp$")
      list(APPEND unit ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  add_library(corvane_${name} STATIC ${sources})
  corvane_unity(corvane_${name})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} corvane_warnings)
  if(CORVANE_TESTS AND unit)
    corvane_test(${name}_test SOURCES ${unit} DEPS corvane_${name} ${A_TEST_DEPS} LABELS unit ${A_TEST_LABELS})
  endif()
  if(CORVANE_TESTS AND integration)
    corvane_test(${name}_integration_test SOURCES ${integration} DEPS corvane_${name} ${A_TEST_DEPS}
                 LABELS integration LOCK ${A_INTEGRATION_LOCK})
  endif()
endfunction()

# Source files are compiled a few at a time in one unit, in the libraries as
# in the test programs: each file instantiates the same JSON, formatting and
# standard-library templates, and generating that code costs more than the
# file's own. scripts/check-unity-names lists what one file could leak into
# the next (file-local names, namespace directives, macros); keep it empty.
# File names and lines in messages stay those of the source files.
set(CORVANE_UNITY_BATCH_SIZE 4 CACHE STRING "Source files per compiled unit; 0 for one unit per target")
function(corvane_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANE_UNITY_BATCH_SIZE})
endfunction()

# corvane_test(NAME SOURCES ... DEPS ... LABELS ...)
function(corvane_test name)
  cmake_parse_arguments(A "" "LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  corvane_unity(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} corvane_testsupport GTest::gmock_main corvane_warnings)
  set(lock "")
  if(A_LOCK)
    set(lock RESOURCE_LOCK ${A_LOCK})
  endif()
  # One ctest test per program: its tests share one process, so each test
  # server starts once per program, not once per test. The limit is far under
  # CI's, so a hang fails one program instead of stalling the run; generous
  # for a loaded two-core machine. The program's own limit comes 30 s earlier,
  # so that what ran before a hang is still printed. Programs with more test
  # files tend to run longer: they start earlier.
  set(limit 1500)
  math(EXPR own_limit "${limit} - 30")
  list(LENGTH A_SOURCES files)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/run_program.sh ${own_limit} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${limit} COST ${files} ${lock}
    ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
