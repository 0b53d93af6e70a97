# Build cost: the tree is compiled twice in CI (address and undefined-
# behaviour sanitizers with the fuzz targets, thread sanitizer) on as few as
# two cores, so every target shares one of two precompiled headers and is
# compiled in unity batches.
#
# zelb_speed_up_targets() runs once, after every folder has been added, and
# walks all targets of the tree: new modules get the same treatment without
# a line of their own.

option(ZELB_PCH "Precompile the standard, fmt and GoogleTest headers" ON)
# The ThreadSanitizer tree: a test binary's own files cost compile time
# there (GoogleTest's and the fixtures' templates), while its run time is
# spent in the libraries under test, which keep the preset's optimisation.
option(ZELB_TESTS_UNOPTIMISED "Compile the test binaries' own files at -O0" OFF)
# The same tree: the generated record libraries compile four times faster at
# -O0 than at -O1, and the tests spend little of their run in them.
option(ZELB_RECORDS_UNOPTIMISED "Compile the generated record libraries at -O0" OFF)
# The same tree, for the hand-written libraries: at -O0 they compile in about
# 0.6 of the time at -O1; the few that the longest tests spend their run in
# keep the preset's level (ZELB_KEEP_OPTIMISED, target names).
option(ZELB_LIBS_UNOPTIMISED "Compile the libraries at -O0, but ZELB_KEEP_OPTIMISED" OFF)
set(ZELB_KEEP_OPTIMISED "" CACHE STRING "Libraries kept at the preset's optimisation under ZELB_LIBS_UNOPTIMISED")
# The sanitizer tree: no step runs a benchmark there (they are measured in
# release), it only proves they compile. Their own files and their
# libprotobuf anchors are compiled without instrumentation or debug
# information, linked against the instrumented libraries.
option(ZELB_BENCH_PLAIN "Compile bench/ without sanitizers in a sanitizer tree" ON)

# The headers nearly every file includes. Only the standard library and
# third-party headers: a change to our own headers must not rebuild the PCH.
set(ZELB_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef>
  <cstdint> <cstdio> <cstring> <deque> <expected> <filesystem> <functional>
  <future> <map> <memory> <mutex> <optional> <set> <shared_mutex> <span>
  <string> <string_view> <thread> <unordered_map> <unordered_set> <utility>
  <variant> <vector> <fmt/format.h>
  # Parsed in two to three seconds each: the JSON texts by three in five of
  # the tree's files, the chains' and contract machines' numbers by one in
  # four; a file that uses neither pays nothing measurable for them.
  <nlohmann/json.hpp> <boost/multiprecision/cpp_int.hpp>)
set(ZELB_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
# The benchmarks' own header (in all but two of them), LevelDB's and
# OpenSSL's (in one in four): only the sanitizer tree's plain benchmark
# header holds them, which no other file uses. On the 58 benchmark files
# 8 % less compile time, for 1.5 s more in the header's own build.
set(ZELB_PCH_BENCH_HEADERS
  <benchmark/benchmark.h> <random> <leveldb/db.h> <leveldb/write_batch.h>
  <leveldb/filter_policy.h> <openssl/evp.h>)

# True when the target links GoogleTest directly.
function(zelb_is_test_target target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  set(result OFF)
  if(libs)
    foreach(lib IN LISTS libs)
      if(lib MATCHES "^GTest::")
        set(result ON)
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(zelb_speed_up_targets)
  zelb_targets_under(${PROJECT_SOURCE_DIR} all_targets)
  if(NOT ZELB_PCH)
    return()
  endif()
  # The compiler cache can keep compiles that use a precompiled header only
  # when GCC names the header in its preprocessed output, and when clang
  # leaves the header's time stamp out of it.
  set(pch_cache_options)
  if(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(pch_cache_options -fpch-preprocess)
  elseif(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(pch_cache_options "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  # The owners of the two headers: compiled with the same definitions as the
  # code that reuses them (fmt and LevelDB set theirs on every user).
  set(pch_src ${PROJECT_BINARY_DIR}/pch/pch_owner.cpp)
  if(NOT EXISTS ${pch_src})
    file(WRITE ${pch_src} "")
  endif()
  add_library(zelb_pch OBJECT ${pch_src})
  target_link_libraries(zelb_pch PRIVATE fmt::fmt leveldb::leveldb)
  target_precompile_headers(zelb_pch PRIVATE ${ZELB_PCH_HEADERS})
  target_compile_options(zelb_pch PRIVATE ${pch_cache_options})
  # Clang takes a precompiled header only into code instrumented alike: the
  # libraries the fuzz targets cover have a third one.
  set(have_cover_pch OFF)
  set(have_test_pch OFF)
  if(ZELB_TESTS)
    add_library(zelb_pch_test OBJECT ${pch_src})
    target_link_libraries(zelb_pch_test PRIVATE fmt::fmt leveldb::leveldb GTest::gtest GTest::gmock)
    target_precompile_headers(zelb_pch_test PRIVATE ${ZELB_PCH_HEADERS} ${ZELB_PCH_TEST_HEADERS})
    target_compile_options(zelb_pch_test PRIVATE ${pch_cache_options})
    # A precompiled header serves only code of the same optimisation level.
    if(ZELB_TESTS_UNOPTIMISED)
      target_compile_options(zelb_pch_test PRIVATE -O0)
    endif()
    set(have_test_pch ON)
  endif()
  set(bench_plain OFF)
  if(ZELB_BENCH_PLAIN AND ZELB_SANITIZE AND ZELB_BENCH)
    set(bench_plain ON)
    set(plain_options -fno-sanitize=all -g0)
    add_library(zelb_pch_plain OBJECT ${pch_src})
    target_link_libraries(zelb_pch_plain PRIVATE fmt::fmt leveldb::leveldb)
    target_precompile_headers(zelb_pch_plain PRIVATE ${ZELB_PCH_HEADERS})
    target_link_libraries(zelb_pch_plain PRIVATE benchmark::benchmark OpenSSL::Crypto)
    target_precompile_headers(zelb_pch_plain PRIVATE ${ZELB_PCH_BENCH_HEADERS})
    target_compile_options(zelb_pch_plain PRIVATE ${pch_cache_options} ${plain_options})
    if(NOT ZELB_BENCH_IN_ALL)
      set_target_properties(zelb_pch_plain PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  if(ZELB_RECORDS_UNOPTIMISED OR ZELB_LIBS_UNOPTIMISED)
    add_library(zelb_pch_o0 OBJECT ${pch_src})
    target_link_libraries(zelb_pch_o0 PRIVATE fmt::fmt leveldb::leveldb)
    target_precompile_headers(zelb_pch_o0 PRIVATE ${ZELB_PCH_HEADERS})
    target_compile_options(zelb_pch_o0 PRIVATE ${pch_cache_options} -O0)
  endif()

  foreach(target IN LISTS all_targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    # The build's own tools are compiled without the preset's instrumentation,
    # so they cannot share its headers.
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(source_dir MATCHES "^${PROJECT_SOURCE_DIR}/tools(/|$)")
      continue()
    endif()
    # GCC takes a precompiled header only where every macro defined when it
    # was made is defined alike: give each target the two that fmt and LevelDB
    # set on their users.
    target_compile_definitions(${target} PRIVATE FMT_SHARED LEVELDB_SHARED_LIBRARY)
    target_compile_options(${target} PRIVATE ${pch_cache_options})
    zelb_is_test_target(${target} is_test)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(bench_plain AND source_dir MATCHES "^${PROJECT_SOURCE_DIR}/bench(/|$)")
      target_precompile_headers(${target} REUSE_FROM zelb_pch_plain)
      target_compile_options(${target} PRIVATE ${plain_options})
    elseif(options MATCHES "fuzzer-no-link")
      if(NOT have_cover_pch)
        add_library(zelb_pch_cover OBJECT ${pch_src})
        target_link_libraries(zelb_pch_cover PRIVATE fmt::fmt leveldb::leveldb)
        target_precompile_headers(zelb_pch_cover PRIVATE ${ZELB_PCH_HEADERS})
        target_compile_options(zelb_pch_cover PRIVATE ${pch_cache_options} -fsanitize=fuzzer-no-link)
        set(have_cover_pch ON)
      endif()
      target_precompile_headers(${target} REUSE_FROM zelb_pch_cover)
    elseif(is_test AND have_test_pch)
      target_precompile_headers(${target} REUSE_FROM zelb_pch_test)
      if(ZELB_TESTS_UNOPTIMISED)
        target_compile_options(${target} PRIVATE -O0)
      endif()
    else()
      get_target_property(record_dir ${target} ZELB_PROTO_DIR)
      set(unoptimised OFF)
      if(ZELB_RECORDS_UNOPTIMISED AND record_dir)
        set(unoptimised ON)
      elseif(ZELB_LIBS_UNOPTIMISED AND NOT target IN_LIST ZELB_KEEP_OPTIMISED)
        set(unoptimised ON)
      endif()
      if(unoptimised)
        target_precompile_headers(${target} REUSE_FROM zelb_pch_o0)
        target_compile_options(${target} PRIVATE -O0)
      else()
        target_precompile_headers(${target} REUSE_FROM zelb_pch)
      endif()
    endif()
  endforeach()
endfunction()
