# zv_missing_test(NAME WHAT): stands in for a test that cannot be registered
# because this machine lacks WHAT (node, curl). The test of that name is then
# skipped saying what it needs, or fails when ZV_TEST_REQUIRE=all is set while
# the tests run (as .ci/run does), so a missing tool is never a silent pass.
function(zv_missing_test NAME WHAT)
  add_test(NAME ${NAME} COMMAND ${CMAKE_COMMAND} "-DWHAT=${WHAT}" -P
                                ${CMAKE_SOURCE_DIR}/cmake/zv_missing_run.cmake)
  set_tests_properties(${NAME} PROPERTIES SKIP_REGULAR_EXPRESSION "skip needs ")
endfunction()
