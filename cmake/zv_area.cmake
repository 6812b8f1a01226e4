# zv_area(NAME [DEPS target...] [TEST_DEPS target...] [EXCLUDE file...])
# Builds src/NAME/*.cpp (tests and the EXCLUDE files, named relative to
# src/NAME, excluded) into the static library zv_NAME and src/NAME/*_test.cpp
# into the test binary NAME_test, registered with CTest.
function(zv_area NAME)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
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
    target_link_libraries(zv_${NAME} PUBLIC ${A_DEPS})
  else()
    add_library(zv_${NAME} INTERFACE)
    target_include_directories(zv_${NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zv_${NAME} INTERFACE ${A_DEPS})
  endif()
  if(ZV_TESTS AND tests)
    add_executable(${NAME}_test ${tests} ${testsupport})
    target_link_libraries(${NAME}_test PRIVATE zv_${NAME} ${A_TEST_DEPS} GTest::gtest GTest::gtest_main
                          GTest::gmock Threads::Threads)
    target_compile_definitions(${NAME}_test PRIVATE
      ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_precompile_headers(${NAME}_test PRIVATE <gtest/gtest.h> <string> <vector>)
    add_test(NAME ${NAME} COMMAND ${NAME}_test)
    set_tests_properties(${NAME} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
