# zv_area(NAME [DEPS target...] [TEST_DEPS target...] [EXCLUDE file...]
#         [SHARED_TESTING file...])
# Builds src/NAME/*.cpp (tests and the EXCLUDE files, named relative to
# src/NAME, excluded) into the static library zv_NAME and src/NAME/*_test.cpp
# with src/NAME/testing/*.cpp into the test binary NAME_test, registered with
# CTest. The SHARED_TESTING files of testing/ go into zv_NAME_testing instead,
# which other areas' tests link too.
#
# Every object of an area starts from a precompiled header of the system
# headers most sources include (the standard library, nlohmann/json, fmt;
# GoogleTest in the tests): nearly all of a source's preprocessed text is
# theirs, so parsing them once per target instead of once per object is most
# of the compile time saved. Test sources are compiled with
# ZV_TEST_CXX_FLAGS (-Og -g0): the code under test is the area's library,
# built with the release flags; only the test bodies (assertion macros,
# fixtures, stand-in peers) lose optimisations they never needed, and their
# debug info, which saves a tenth of a test object's compile. The test header
# is made with the same flags (g++ refuses one made with other macros, and
# -O0 defines __NO_INLINE__). The platform area includes no JSON or fmt, so its header leaves
# them out.
#
# The test sources of the areas in ZV_TEST_O0_AREAS compile at -O0 instead
# (ZV_TEST_O0_CXX_FLAGS), a few percent less processor time per object, with
# a test header of their own made at -O0. The list was measured binary by
# binary (docs/performance.md, "The clean build and test: screenshots and
# test sources at -O0"): an area is on it when its objects compiled in less processor time
# at -O0 than at -Og by more than its tests then ran longer. The others keep
# -Og: their test bodies do enough work of their own (reference answers
# written in the test, JSON of long peer outputs, generated corpora) that
# their tests ran longer than the compile saved; the index's reference
# answers took twice as long.
set(ZV_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>)
# The header also declares the JSON instantiations every program takes from
# zv_json_instances (third_party/jsonwrap/json_instances.h says why) instead
# of compiling them in each object.
set(ZV_PCH_AREA ${ZV_PCH_STD} <nlohmann/json.hpp> <fmt/format.h> <json_instances.h>)
set(ZV_PCH_TEST ${ZV_PCH_AREA} <gtest/gtest.h>)
set(ZV_TEST_CXX_FLAGS -Og -g0 CACHE STRING "Optimisation and debug flags of the test sources")
set(ZV_TEST_O0_CXX_FLAGS -O0 -g0 CACHE STRING
    "Optimisation and debug flags of the test sources of the areas in ZV_TEST_O0_AREAS")
set(ZV_TEST_O0_AREAS
    base agents entry knowledge kv mcp peerwire planner platformlink projects selfupdate team usage views web)
# The libraries compile with the release flags (-O2) where a measured path
# runs: the platform, base (JSON, HTTP, texts), the database, the parsers,
# the project store, the index and its readers, the web front, the code
# views and the task store (its list sits at its target). The areas named here compile at -O1, about a quarter less processor
# time per object: each one's benchmark figures were measured at -O1 and
# still hold with room (docs/performance.md, "The clean build and test:
# libraries at -O1"). An area whose figure would not hold stays off the list.
# "client" is the client words' library of the front program.
set(ZV_O1_AREAS
    writes vcs team teamrt agents reports knowledge usage connect briefs entry sessiontree orch memory
    planner platformlink overview mcp client peerwire agenda pfteam selfupdate)
set(ZV_O1_CXX_FLAGS -O1)

# One header is made per kind of target and reused by every area's: by
# zv_pch_lib for the libraries and zv_pch_test for the test binaries, two
# empty objects that carry only the macros and flags every area above the
# platform gets from the base area's libraries (fmt's FMT_SHARED, RE2's
# -pthread; GoogleTest's in the tests). g++ refuses a precompiled header made
# with a macro its user lacks, so a host with more, such as cpp-httplib's,
# would leave most areas without it (-Winvalid-pch says so). The platform
# area makes its own.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/gen/pchhost.cpp CONTENT "")
add_library(zv_pch_lib OBJECT ${CMAKE_BINARY_DIR}/gen/pchhost.cpp)
target_compile_options(zv_pch_lib PRIVATE -ffunction-sections -fdata-sections)
target_link_libraries(zv_pch_lib PRIVATE nlohmann_json::nlohmann_json fmt::fmt PkgConfig::RE2 Threads::Threads)
target_precompile_headers(zv_pch_lib PRIVATE ${ZV_PCH_AREA})
# The areas at -O1 have a header of their own made at -O1: on the -O2 header
# g++ keeps most of the header's optimisation level (the objects came out
# nearly as at -O2, in as much processor time), with no warning.
add_library(zv_pch_lib_o1 OBJECT ${CMAKE_BINARY_DIR}/gen/pchhost.cpp)
target_compile_options(zv_pch_lib_o1 PRIVATE -ffunction-sections -fdata-sections ${ZV_O1_CXX_FLAGS})
target_link_libraries(zv_pch_lib_o1 PRIVATE nlohmann_json::nlohmann_json fmt::fmt PkgConfig::RE2 Threads::Threads)
target_precompile_headers(zv_pch_lib_o1 PRIVATE ${ZV_PCH_AREA})
# With the release flags and a section per function, as the libraries: the
# front program keeps only what it calls.
add_library(zv_json_instances STATIC ${CMAKE_SOURCE_DIR}/third_party/jsonwrap/json_instances.cpp)
target_link_libraries(zv_json_instances PUBLIC nlohmann_json::nlohmann_json)
target_compile_options(zv_json_instances PRIVATE -ffunction-sections -fdata-sections)
if(ZV_TESTS)
  add_library(zv_pch_test OBJECT ${CMAKE_BINARY_DIR}/gen/pchhost.cpp)
  target_compile_options(zv_pch_test PRIVATE ${ZV_TEST_CXX_FLAGS})
  target_link_libraries(zv_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt PkgConfig::RE2 GTest::gtest
                      Threads::Threads)
  target_precompile_headers(zv_pch_test PRIVATE ${ZV_PCH_TEST})
  add_library(zv_pch_test_o0 OBJECT ${CMAKE_BINARY_DIR}/gen/pchhost.cpp)
  target_compile_options(zv_pch_test_o0 PRIVATE ${ZV_TEST_O0_CXX_FLAGS})
  target_link_libraries(zv_pch_test_o0 PRIVATE nlohmann_json::nlohmann_json fmt::fmt PkgConfig::RE2
                        GTest::gtest Threads::Threads)
  target_precompile_headers(zv_pch_test_o0 PRIVATE ${ZV_PCH_TEST})
endif()
function(zv_area_pch TGT NAME HOST LIST)
  if(NAME STREQUAL "platform")
    if(LIST STREQUAL "ZV_PCH_TEST")
      target_precompile_headers(${TGT} PRIVATE ${ZV_PCH_STD} <gtest/gtest.h>)
    else()
      target_precompile_headers(${TGT} PRIVATE ${ZV_PCH_STD})
    endif()
  else()
    target_precompile_headers(${TGT} REUSE_FROM ${HOST})
  endif()
endfunction()
# Unity groups (cmake/unitygroups.cmake, written by tools/unitygroups.py): the
# members of a group compile as one object, sharing the parse of the
# precompiled header and the instantiation of the templates they all use.
option(ZV_UNITY "Compile the areas' sources in their unity groups" ON)
function(zv_unity_group NAME)
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/src/)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_SOURCE_DIR}/src PROPERTIES UNITY_GROUP ${NAME})
endfunction()
function(zv_unity TGT)
  if(ZV_UNITY)
    set_target_properties(${TGT} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()
function(zv_area NAME)
  cmake_parse_arguments(A "" "SHARDS" "DEPS;TEST_DEPS;EXCLUDE;SHARED_TESTING" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${NAME})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB testsupport CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  list(REMOVE_ITEM srcs ${tests})
  foreach(f IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${dir}/${f})
  endforeach()
  if(srcs)
    add_library(zv_${NAME} STATIC ${srcs})
    target_include_directories(zv_${NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    # One section per function and object, so that a program linked with
    # --gc-sections (the front program) keeps only the code it reaches.
    target_compile_options(zv_${NAME} PRIVATE -ffunction-sections -fdata-sections)
    target_link_libraries(zv_${NAME} PUBLIC ${A_DEPS} zv_json_instances)
    if(NAME IN_LIST ZV_O1_AREAS)
      target_compile_options(zv_${NAME} PRIVATE ${ZV_O1_CXX_FLAGS})
      zv_area_pch(zv_${NAME} ${NAME} zv_pch_lib_o1 ZV_PCH_AREA)
    else()
      zv_area_pch(zv_${NAME} ${NAME} zv_pch_lib ZV_PCH_AREA)
    endif()
    zv_unity(zv_${NAME})
  else()
    add_library(zv_${NAME} INTERFACE)
    target_include_directories(zv_${NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zv_${NAME} INTERFACE ${A_DEPS})
  endif()
  # Test helpers other areas' tests use too (SHARED_TESTING, files of the
  # area's testing/ folder) compile once, as zv_<area>_testing, an object
  # library each user links: its objects all go into every user, as its own
  # sources would (a helper may register a test environment of its own).
  if(ZV_TESTS AND A_SHARED_TESTING)
    set(shared)
    foreach(f IN LISTS A_SHARED_TESTING)
      list(APPEND shared ${dir}/testing/${f})
    endforeach()
    list(REMOVE_ITEM testsupport ${shared})
    add_library(zv_${NAME}_testing OBJECT ${shared})
    target_link_libraries(zv_${NAME}_testing PRIVATE zv_${NAME} ${A_TEST_DEPS} GTest::gtest GTest::gmock
                          Threads::Threads)
    target_compile_definitions(zv_${NAME}_testing PRIVATE
      ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_compile_options(zv_${NAME}_testing PRIVATE ${ZV_TEST_CXX_FLAGS})
    zv_area_pch(zv_${NAME}_testing ${NAME} zv_pch_test ZV_PCH_TEST)
  endif()
  if(ZV_TESTS AND tests)
    add_executable(${NAME}_test ${tests} ${testsupport})
    if(A_SHARED_TESTING)
      target_link_libraries(${NAME}_test PRIVATE zv_${NAME}_testing)
    endif()
    target_link_libraries(${NAME}_test PRIVATE zv_${NAME} ${A_TEST_DEPS} GTest::gtest GTest::gtest_main
                          GTest::gmock Threads::Threads zv_json_instances)
    target_compile_definitions(${NAME}_test PRIVATE
      ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(NAME IN_LIST ZV_TEST_O0_AREAS)
      target_compile_options(${NAME}_test PRIVATE ${ZV_TEST_O0_CXX_FLAGS})
      zv_area_pch(${NAME}_test ${NAME} zv_pch_test_o0 ZV_PCH_TEST)
    else()
      target_compile_options(${NAME}_test PRIVATE ${ZV_TEST_CXX_FLAGS})
      zv_area_pch(${NAME}_test ${NAME} zv_pch_test ZV_PCH_TEST)
    endif()
    zv_unity(${NAME}_test)
    if(A_SHARDS AND A_SHARDS GREATER 1)
      # A long suite runs as several ctest entries, each a slice of the same
      # binary, so that `ctest -j` spreads it over the cores. Each slice
      # writes its own result file when GTEST_OUTPUT names a folder.
      math(EXPR last "${A_SHARDS} - 1")
      foreach(i RANGE ${last})
        add_test(NAME ${NAME}.${i}
                 COMMAND sh -c "exec \"$0\" \${GTEST_OUTPUT:+--gtest_output=\${GTEST_OUTPUT}${NAME}_test.${i}.xml}"
                         $<TARGET_FILE:${NAME}_test>)
        set_tests_properties(${NAME}.${i} PROPERTIES TIMEOUT 600
                             ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
      endforeach()
    else()
      add_test(NAME ${NAME} COMMAND ${NAME}_test)
      set_tests_properties(${NAME} PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()
