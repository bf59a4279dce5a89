# quarn_package(<target> [DEPS libs...] [TEST_DEPS libs...] [TEST_EXECUTABLES targets...])
#
# One package = one folder = one library. Sources are the folder's *.cpp files
# except *_test.cpp (linked into one test binary, <target>_test, run by CTest)
# and *_fuzz.cpp (one libFuzzer binary each, only with QUARN_FUZZ).
# TEST_EXECUTABLES names executables (see quarn_executable) that the tests
# start: each is built before the test binary, which gets its path as
# QUARN_EXE_<NAME> (upper case, "-" as "_"), e.g. QUARN_EXE_QUARN_WAF_AGENT.
set(QUARN_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" CACHE PATH "The shared data folder (rule set, mmdb test files)")

function(quarn_package target)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;TEST_EXECUTABLES" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUARN_ALL_PACKAGES ${target})

  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(tests AND QUARN_TESTS)
    quarn_test_binary(${target} "${tests}" "${target};${P_TEST_DEPS}" "${P_TEST_EXECUTABLES}")
  endif()

  set(fuzzers ${all_sources})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")
  if(fuzzers AND QUARN_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(name ${f} NAME_WE)
      add_executable(${name} ${f})
      target_link_libraries(${name} PRIVATE ${target})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      # At the top of the build tree, where scripts/fuzz.sh runs it.
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    endforeach()
  endif()
endfunction()

# quarn_test_binary(<name> <sources> <libs> <executables>): the test binary
# <name>_test, run by CTest as <name>.
function(quarn_test_binary name sources libs executables)
  add_executable(${name}_test ${sources})
  target_link_libraries(${name}_test PRIVATE ${libs} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_test PRIVATE
    QUARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUARN_SHARED_DIR="${QUARN_SHARED_DIR}")
  quarn_test_executables(${name}_test ${executables})
  add_test(NAME ${name} COMMAND ${name}_test --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()

# quarn_test_executables(<test target> executables...): builds each executable
# before <test target> and hands its path in as QUARN_EXE_<NAME>.
function(quarn_test_executables test_target)
  foreach(exe IN LISTS ARGN)
    string(TOUPPER "${exe}" macro)
    string(REPLACE "-" "_" macro "${macro}")
    add_dependencies(${test_target} ${exe})
    target_compile_definitions(${test_target} PRIVATE QUARN_EXE_${macro}="$<TARGET_FILE:${exe}>")
  endforeach()
endfunction()

# quarn_executable(<name> [SOURCES files...] [DEPS libs...] [TEST_DEPS libs...])
#
# One program = one folder below cmd/ (cmd/<name>/main.cpp): the executable
# <name> built from SOURCES (main.cpp of the folder when none are given).
# *_test.cpp files beside it become <name>_test, run by CTest, which gets the
# program's path as QUARN_EXE_<NAME> (see quarn_test_executables); tests of
# other packages reach it with TEST_EXECUTABLES <name>.
function(quarn_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  if(NOT E_SOURCES)
    set(E_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  endif()
  add_executable(${name} ${E_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${E_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests AND QUARN_TESTS)
    quarn_test_binary(${name} "${tests}" "${E_DEPS};${E_TEST_DEPS}" "${name}")
    target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()
