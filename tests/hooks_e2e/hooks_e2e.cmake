# hooks_e2e: the hook scripts, hook configurations, skills and MCP stdio proxy
# of connect_assets/ against the daemon binary (bash, curl, python3,
# shellcheck and the npm MCP client of tests/npm, all installed by
# scripts/setup; a missing one fails the test).
find_program(ZV_NODE node)
if(ZV_NODE AND TARGET zorvane)
  add_test(NAME hooks_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/hooks_e2e/hooks_e2e.mjs $<TARGET_FILE:zorvane>
                   ${CMAKE_SOURCE_DIR}/tests/npm)
  set_tests_properties(hooks_e2e PROPERTIES TIMEOUT 300)
endif()
