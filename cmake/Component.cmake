add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# corvane_component(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]
#                   [TESTS ...] [TEST_DEPS ...] [TEST_LABELS ...])
# One static library per component folder, plus one test executable for the
# unit tests that sit beside the code.
function(corvane_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  add_library(corvane_${name} STATIC ${A_SOURCES})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} corvane_warnings)
  if(A_TESTS AND CORVANE_TESTS)
    corvane_test(${name}_test SOURCES ${A_TESTS} DEPS corvane_${name} ${A_TEST_DEPS} LABELS unit ${A_TEST_LABELS})
  endif()
endfunction()

# corvane_test(NAME SOURCES ... DEPS ... LABELS ...)
function(corvane_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} corvane_testsupport GTest::gmock_main corvane_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}"
               ENVIRONMENT "CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
