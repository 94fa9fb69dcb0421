# vandril_library(NAME SOURCES a.cc ... DEPS lib ...)
#   A static library vandril_NAME over the given sources, warnings fatal.
# vandril_test(NAME SOURCES a_test.cc ... DEPS lib ... [LABELS unit|netns|threads ...] [TIMEOUT s])
#   A GoogleTest executable registered with CTest (label "unit" by default). The
#   label "threads" marks tests of code that runs on several threads (queue, store
#   lock, current set, signals, decision loop, supervision, connection pool): CI
#   runs them again under ThreadSanitizer.
#   Tests that cannot run on this machine exit 77 (reported as skipped).
# CI runs the "unit" tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
# a scenario (label "netns") joins those runs with the label "asan", and the
# ThreadSanitizer run with the label "tsan". CI fails on a skipped test.
function(vandril_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vandril_${name} STATIC ${A_SOURCES})
  target_include_directories(vandril_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(vandril_${name} PRIVATE ${VANDRIL_WARNINGS})
  target_link_libraries(vandril_${name} PUBLIC ${A_DEPS})
endfunction()

function(vandril_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VANDRIL_TEST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VANDRIL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VANDRIL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    SKIP_RETURN_CODE 77 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
