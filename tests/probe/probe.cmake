# The probe suite: the daemon binary under a table of hostile requests
# (tests/probe/tables/*.json). Needs python3.
find_program(ZV_PYTHON3 python3)
if(ZV_PYTHON3 AND TARGET zorvane)
  add_test(NAME probe COMMAND ${ZV_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/probe/probe.py
                              $<TARGET_FILE:zorvane>)
  set_tests_properties(probe PROPERTIES TIMEOUT 300)
endif()
