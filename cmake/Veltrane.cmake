# Shared build helpers for every component.

set(VELTRANE_PYTHON_OUT ${CMAKE_BINARY_DIR}/python CACHE INTERNAL "where extension modules land")
option(VELTRANE_WERROR "treat warnings in our own code as errors" ON)

# Warnings (as errors) for the project's own targets; third-party code never goes through this.
# Every target of ours sees lib/base, the header-only pieces all folders share.
function(veltrane_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/lib/base/include)
  if(VELTRANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A static library of ours: veltrane_library(name SOURCES ... [PUBLIC_INCLUDE dir])
function(veltrane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK;PRIVATE_LINK" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  veltrane_defaults(${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(A_LINK)
    target_link_libraries(${name} PUBLIC ${A_LINK})
  endif()
  if(A_PRIVATE_LINK)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_LINK})
  endif()
endfunction()

# A GoogleTest program registered with CTest: veltrane_gtest(name SOURCES ... LINK ...)
function(veltrane_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  veltrane_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Each discovered test carries CMake's SKIP_REGULAR_EXPRESSION for GoogleTest's skip line, so
  # CTest reports a GTEST_SKIP as skipped, not passed; scripts/ctest.sh fails the run on it.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# What GoogleTest prints for a skipped test, for the whole programs registered below.
set(VELTRANE_GTEST_SKIPPED "\\[  SKIPPED \\]")

# A CTest test that runs a whole GoogleTest program (for programs that need a wrapper, such as
# xvfb-run): veltrane_gtest_program_test(name COMMAND ...)
function(veltrane_gtest_program_test name)
  cmake_parse_arguments(A "" "" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "${VELTRANE_GTEST_SKIPPED}")
endfunction()

# A CPython extension module built into ${VELTRANE_PYTHON_OUT}, so tests import it from there.
# Only PyInit_<name> is exported (hidden visibility). The interpreter provides the C API symbols
# when it loads the module, so undefined Python symbols are expected here.
function(veltrane_python_module name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  Python3_add_library(${name}_module MODULE WITH_SOABI ${A_SOURCES})
  veltrane_defaults(${name}_module)
  set_target_properties(${name}_module PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${VELTRANE_PYTHON_OUT})
  target_link_libraries(${name}_module PRIVATE ${A_LINK})
  target_link_options(${name}_module PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

# A libFuzzer target over one of our libraries (only with -DVELTRANE_FUZZ=ON and clang):
# veltrane_fuzz_target(name SOURCE file.cpp LIBRARY lib). The library is instrumented for
# coverage, and everything linking it gets the sanitizer runtimes.
function(veltrane_fuzz_target name)
  cmake_parse_arguments(A "" "SOURCE;LIBRARY" "" ${ARGN})
  target_compile_options(${A_LIBRARY} PRIVATE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(${A_LIBRARY} INTERFACE -fsanitize=address,undefined)
  add_executable(${name} ${A_SOURCE})
  veltrane_defaults(${name})
  # Undefined behaviour stops the run like a crash does, so the check that runs the targets sees it.
  target_compile_options(${A_LIBRARY} PRIVATE -fno-sanitize-recover=all)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBRARY})
endfunction()
