# pin_add_tests(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable per subsystem folder; cases are registered with ctest one by one.
function(pin_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# pin_add_fuzzer(<name> <source> <libs...>): with -DPIN_FUZZ=ON, builds <build>/fuzz/fuzz_<name>
# from <source> with FUZZ_TARGET_<name> defined, as part of the `fuzzers` target. Its seeds are
# <folder>/fuzz/corpus/<name>/ (scripts/fuzz.sh runs them). Does nothing in other builds.
function(pin_add_fuzzer name source)
  if(NOT PIN_FUZZ)
    return()
  endif()
  if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    message(FATAL_ERROR "fuzz target ${name} has no seeds in fuzz/corpus/${name}")
  endif()
  add_executable(fuzz_${name} ${source})
  target_compile_definitions(fuzz_${name} PRIVATE FUZZ_TARGET_${name})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers fuzz_${name})
endfunction()
