# A test program touches test-ready/<its file name> in the build folder when
# its link ends: `make test` (scripts/buildtest) starts its tests then, while
# the other test programs still compile.
function(zv_test_ready_stamp TGT)
  add_custom_command(TARGET ${TGT} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/test-ready
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/test-ready/$<TARGET_FILE_NAME:${TGT}>
    VERBATIM)
endfunction()
