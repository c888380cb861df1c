# Helpers shared by every module folder.

# vyx_add_library(NAME SOURCES ... [DEPS ...])
#   A static library whose public headers live in the folder's include/.
function(vyx_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vyx_add_test(NAME SOURCES ... [DEPS ...])
#   A GoogleTest executable registered with CTest. The source and build trees
#   reach it as the macros VYX_SOURCE_DIR and VYX_BINARY_DIR (string literals);
#   the source tree also as the environment variable VYX_SOURCE_DIR.
function(vyx_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    VYX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VYX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "VYX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vyx_add_benchmark(NAME SOURCES ... [DEPS ...])
#   A Google Benchmark executable; built with the project, never run by CTest.
function(vyx_add_benchmark name)
  if(NOT VYX_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
