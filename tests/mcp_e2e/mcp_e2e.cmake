# The end-to-end MCP tests: a real MCP client (the npm package
# @modelcontextprotocol/sdk, installed in tests/npm by scripts/setup) against
# the daemon binary, sharing one start-up (daemon.mjs). Skipped (exit 77) when
# the client package is missing.
#   mcp_e2e     the tools, transports and sessions
#   memory_e2e  memory_get and code_memory
#   notes_e2e   the memory and notes tools with several clients at once
#   edit_e2e    code_edit and the file-edit REST door (the write road)
#   breadcrumb_e2e  code_query's memory breadcrumb and memory_get's prompt memory
#   lock_e2e    code_lock (leases, gates, release)
# Without node each is a stand-in test that says so (zv_missing.cmake).
find_program(ZV_NODE node)
if(NOT ZV_NODE AND TARGET zorvane)
  foreach(name mcp_e2e memory_e2e notes_e2e edit_e2e lock_e2e breadcrumb_e2e startmem_e2e msg_e2e
          fronts_e2e reports_e2e sessiontree_e2e)
    zv_missing_test(${name} node)
  endforeach()
endif()
if(ZV_NODE AND TARGET zorvane)
  foreach(pair "mcp_e2e:e2e.mjs" "memory_e2e:memory_e2e.mjs" "notes_e2e:notes.mjs" "edit_e2e:edit_e2e.mjs"
         "lock_e2e:lock_e2e.mjs")
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 script)
    add_test(NAME ${name}
             COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/mcp_e2e/${script} $<TARGET_FILE:zorvane>
                     ${CMAKE_SOURCE_DIR}/tests/npm)
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  endforeach()
  add_test(NAME breadcrumb_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/mcp_e2e/breadcrumb_e2e.mjs
                   $<TARGET_FILE:zorvane> ${CMAKE_SOURCE_DIR}/tests/npm)
  set_tests_properties(breadcrumb_e2e PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
# startmem_e2e: the session-start memory (memory_get with the start arguments)
if(ZV_NODE AND TARGET zorvane)
  add_test(NAME startmem_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/mcp_e2e/startmem_e2e.mjs $<TARGET_FILE:zorvane>
                   ${CMAKE_SOURCE_DIR}/tests/npm)
  set_tests_properties(startmem_e2e PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
# msg_e2e: agents_msg and the delivery of pending messages, three clients a, b, c
# fronts_e2e: code_edit through the write road and the planner tools' front
# reports_e2e: memory_set reports, the session report of tasks_report
# sessiontree_e2e: the session-tree route and word, the session deletion
if(ZV_NODE AND TARGET zorvane)
  foreach(pair "msg_e2e:msg_e2e.mjs" "fronts_e2e:fronts_e2e.mjs" "reports_e2e:reports_e2e.mjs"
          "sessiontree_e2e:sessiontree_e2e.mjs")
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 script)
    add_test(NAME ${name}
             COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/mcp_e2e/${script} $<TARGET_FILE:zorvane>
                     ${CMAKE_SOURCE_DIR}/tests/npm)
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  endforeach()
endif()
# tasktools_e2e: the seven task tools on personal and team tasks, against the
# test-only program (a person signed in, a team fixture)
if(ZV_NODE AND TARGET zorvane_testbuild)
  add_test(NAME tasktools_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/mcp_e2e/tasktools_e2e.mjs
                   $<TARGET_FILE:zorvane_testbuild> ${CMAKE_SOURCE_DIR}/tests/npm)
  set_tests_properties(tasktools_e2e PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
elseif(TARGET zorvane_testbuild)
  zv_missing_test(tasktools_e2e node)
endif()
# liveplan_e2e: prompts bind a session to a personal task over memory_get, with
# a person signed in (the test-only program)
if(ZV_NODE AND TARGET zorvane_testbuild)
  add_test(NAME liveplan_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/mcp_e2e/liveplan_e2e.mjs
                   $<TARGET_FILE:zorvane_testbuild> ${CMAKE_SOURCE_DIR}/tests/npm)
  set_tests_properties(liveplan_e2e PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
elseif(TARGET zorvane_testbuild)
  zv_missing_test(liveplan_e2e node)
endif()
