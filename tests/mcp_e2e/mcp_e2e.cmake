# The end-to-end MCP test: a real MCP client (the npm package
# @modelcontextprotocol/sdk, installed in tests/npm by scripts/setup) against
# the daemon binary. Not registered without node; skipped (exit 77) when the
# client package is missing.
find_program(ZV_NODE node)
if(ZV_NODE AND TARGET zorvane)
  add_test(NAME mcp_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/mcp_e2e/e2e.mjs $<TARGET_FILE:zorvane>
                   ${CMAKE_SOURCE_DIR}/tests/npm)
  set_tests_properties(mcp_e2e PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
# memory_get and code_memory through the same client and start-up.
if(ZV_NODE AND TARGET zorvane)
  add_test(NAME memory_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/mcp_e2e/memory_e2e.mjs $<TARGET_FILE:zorvane>
                   ${CMAKE_SOURCE_DIR}/tests/npm)
  set_tests_properties(memory_e2e PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
