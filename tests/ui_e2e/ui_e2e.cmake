# The dashboard served by the daemon, asked with curl (ui_e2e.mjs). Needs the
# UI inside the program, node and curl (without either, a stand-in test of the
# same name says so: zv_missing.cmake); a program built without a UI gets the
# check that it says so.
find_program(ZV_NODE node)
find_program(ZV_CURL curl)
if(ZV_UI AND ZV_NODE AND ZV_CURL AND TARGET zorvane)
  add_test(NAME ui_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/ui_e2e/ui_e2e.mjs $<TARGET_FILE:zorvane>
                   ${CMAKE_BINARY_DIR}/uiembed)
  set_tests_properties(ui_e2e PROPERTIES TIMEOUT 180)
elseif(ZV_NODE AND ZV_CURL AND TARGET zorvane)
  # A program built with -DZV_UI=OFF.
  add_test(NAME ui_e2e_none
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/ui_e2e/ui_e2e.mjs $<TARGET_FILE:zorvane> none)
  set_tests_properties(ui_e2e_none PROPERTIES TIMEOUT 120)
elseif(TARGET zorvane)
  zv_missing_test(ui_e2e "node and curl")
endif()
# Team tasks over REST against the test-only program, with and without a
# team installed from ZVTEST_TEAM_FIXTURE (node and curl).
if(ZV_NODE AND ZV_CURL AND TARGET zorvane_testbuild)
  add_test(NAME tasks_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/ui_e2e/tasks_e2e.mjs
                   $<TARGET_FILE:zorvane_testbuild>)
  set_tests_properties(tasks_e2e PROPERTIES TIMEOUT 180)
elseif(TARGET zorvane_testbuild)
  zv_missing_test(tasks_e2e "node and curl")
endif()
# The team REST API and team chat over curl with the sign-in cookie against
# the test-only program, a team fixture and the team service stand-in.
if(ZV_NODE AND ZV_CURL AND TARGET zorvane_testbuild)
  add_test(NAME teams_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/ui_e2e/teams_e2e.mjs
                   $<TARGET_FILE:zorvane_testbuild>)
  set_tests_properties(teams_e2e PROPERTIES TIMEOUT 180)
elseif(TARGET zorvane_testbuild)
  zv_missing_test(teams_e2e "node and curl")
endif()
# Usage tracking over REST against the daemon, with fixture logs of the three
# tools (node and curl).
if(ZV_NODE AND ZV_CURL AND TARGET zorvane)
  add_test(NAME usage_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/ui_e2e/usage_e2e.mjs $<TARGET_FILE:zorvane>)
  set_tests_properties(usage_e2e PROPERTIES TIMEOUT 180)
elseif(TARGET zorvane)
  zv_missing_test(usage_e2e "node and curl")
endif()
# The daemon's token totals against the pinned npm package ccusage on the same
# generated logs (node and curl; the packages come with tests/npm).
if(ZV_NODE AND ZV_CURL AND TARGET zorvane)
  add_test(NAME ccusage_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/ui_e2e/ccusage_e2e.mjs $<TARGET_FILE:zorvane>)
  set_tests_properties(ccusage_e2e PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
elseif(TARGET zorvane)
  zv_missing_test(ccusage_e2e "node and curl")
endif()
# The person's tasks and the team workflow over REST against the test-only
# program, with a person signed in (ZVTEST_SIGNED_IN) and a team fixture.
if(ZV_NODE AND ZV_CURL AND TARGET zorvane_testbuild)
  add_test(NAME planner_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/ui_e2e/planner_e2e.mjs
                   $<TARGET_FILE:zorvane_testbuild>)
  set_tests_properties(planner_e2e PROPERTIES TIMEOUT 180)
elseif(TARGET zorvane_testbuild)
  zv_missing_test(planner_e2e "node and curl")
endif()
# The dashboard's sources: the TypeScript check, the unit tests of the pure
# parts and the pack test (ui/test/run.mjs), and the dashboard in a real
# browser (browser.mjs: Chromium through puppeteer-core from tests/npm;
# skipped, exit 77, when either is missing; a failure under
# ZV_TEST_REQUIRE=all). The browser run is cut into ZV_UI_BROWSER_SLICES
# slices (ui_browser.0 ...), each with a daemon and a browser of its own, so
# that ctest -j runs them side by side; `ctest -R '^ui_browser'` runs them all.
set(ZV_UI_BROWSER_SLICES 5 CACHE STRING "slices of the browser suite that ctest runs side by side")
if(ZV_UI AND ZV_NODE)
  add_test(NAME ui_tsc
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/ui/node_modules/typescript/bin/tsc --noEmit
                   -p ${CMAKE_SOURCE_DIR}/ui)
  add_test(NAME ui_units
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/ui/test/run.mjs ${CMAKE_BINARY_DIR}/uitest
                   ${CMAKE_BINARY_DIR}/uiembed)
  set_tests_properties(ui_tsc ui_units PROPERTIES TIMEOUT 120)
  if(TARGET zorvane)
    math(EXPR last "${ZV_UI_BROWSER_SLICES} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ui_browser.${i}
               COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/ui_e2e/browser.mjs $<TARGET_FILE:zorvane>
                       ${CMAKE_BINARY_DIR}/ui_screens ${i}/${ZV_UI_BROWSER_SLICES})
      set_tests_properties(ui_browser.${i} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
    endforeach()
  endif()
elseif(ZV_UI)
  foreach(name ui_tsc ui_units ui_browser)
    zv_missing_test(${name} node)
  endforeach()
endif()
# The help assistant's routes over REST against the test-only program, with
# the stand-in agent program on its PATH (node and curl).
if(ZV_NODE AND ZV_CURL AND TARGET zorvane_testbuild)
  add_test(NAME helpai_e2e
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/ui_e2e/helpai_e2e.mjs
                   $<TARGET_FILE:zorvane_testbuild> ${CMAKE_BINARY_DIR}/helpcorpus/help.json
                   ${CMAKE_SOURCE_DIR}/src/orch/testing/fakeagent.py)
  set_tests_properties(helpai_e2e PROPERTIES TIMEOUT 180)
elseif(TARGET zorvane_testbuild)
  zv_missing_test(helpai_e2e "node and curl")
endif()
