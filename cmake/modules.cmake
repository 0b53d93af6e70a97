# zelb_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#             [TEST_BINARY <exe>])
#
# One static library per source folder: every .cpp in the folder (not its
# subfolders) except *_test.cpp. The *_test.cpp files of the folder form one
# GoogleTest executable, registered with CTest as one test: one process per
# binary keeps the sanitizer start-up cost from growing with the case count.
# With TEST_BINARY the folder's tests join <exe>, which the folders of one
# subsystem share (made by the first of them). A subsystem's top folder can
# set ZELB_TEST_BINARY for all folders below it: each test binary costs a
# sanitizer link of every library it uses, in two trees.
function(zelb_module name)
  cmake_parse_arguments(M "" "TEST_BINARY" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_TEST_BINARY AND ZELB_TEST_BINARY)
    set(M_TEST_BINARY ${ZELB_TEST_BINARY})
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")

  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})

  if(ZELB_TESTS AND test_sources AND M_TEST_BINARY)
    if(NOT TARGET ${M_TEST_BINARY})
      add_executable(${M_TEST_BINARY})
      target_link_libraries(${M_TEST_BINARY} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${M_TEST_BINARY} PRIVATE ZELB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      add_test(NAME ${M_TEST_BINARY} COMMAND ${M_TEST_BINARY} --gtest_brief=1
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${M_TEST_BINARY} PROPERTIES ENVIRONMENT "ZELB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
    target_sources(${M_TEST_BINARY} PRIVATE ${test_sources})
    target_link_libraries(${M_TEST_BINARY} PRIVATE ${name} ${M_TEST_DEPS})
  elseif(ZELB_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE ZELB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_test(NAME ${name}_test COMMAND ${name}_test --gtest_brief=1
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name}_test PROPERTIES ENVIRONMENT "ZELB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# zelb_targets_under(<dir> <out>): every target of <dir> and its subfolders,
# for the checks and settings that walk the whole tree once it is added.
function(zelb_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zelb_targets_under(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# zelb_benchmark(<name> SOURCES <files>... DEPS <targets>...)
function(zelb_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  add_dependencies(benches ${name})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/protos.cmake)

# zelb_libfuzzer(<name> SOURCES <files>... DEPS <targets>...)
#
# A libFuzzer target. Unless the whole tree is instrumented, coverage goes
# to the target's own files and to the libraries it links directly, where
# the decoders it feeds live.
function(zelb_libfuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT ZELB_FUZZ_WHOLE_TREE)
    foreach(t IN ITEMS ${name} ${F_DEPS})
      if(TARGET ${t})
        get_target_property(imported ${t} IMPORTED)
        if(NOT imported)
          target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link)
        endif()
      endif()
    endforeach()
  endif()
endfunction()

# zelb_module_fuzz(<name> SOURCE <file> DEPS <targets>... RUNS <n> [MAIN <file>])
#
# A folder's fuzz target: <name> under libFuzzer when fuzz targets are
# built, and, in a tree with tests, <name>_run, the same entry driven by the
# folder's fuzz/standalone_main.cpp (or MAIN, for a folder's second target)
# for <n> deterministic inputs, as a test of the regular test run.
function(zelb_module_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;RUNS;MAIN" "DEPS" ${ARGN})
  if(NOT F_MAIN)
    set(F_MAIN fuzz/standalone_main.cpp)
  endif()
  if(ZELB_FUZZ)
    zelb_libfuzzer(${name} SOURCES ${F_SOURCE} DEPS ${F_DEPS})
  endif()
  if(ZELB_TESTS)
    add_executable(${name}_run ${F_SOURCE} ${F_MAIN})
    target_link_libraries(${name}_run PRIVATE ${F_DEPS})
    target_include_directories(${name}_run PRIVATE ${PROJECT_SOURCE_DIR})
    add_test(NAME ${name}_run COMMAND ${name}_run ${F_RUNS})
  endif()
endfunction()
