# The probe suite: the daemon binary under a table of hostile requests
# (tests/probe/tables/*.json). Needs python3.
find_program(ZV_PYTHON3 python3)
if(ZV_PYTHON3 AND TARGET zorvane)
  add_test(NAME probe COMMAND ${ZV_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/probe/probe.py
                              $<TARGET_FILE:zorvane>)
  set_tests_properties(probe PROPERTIES TIMEOUT 300)
elseif(TARGET zorvane)
  zv_missing_test(probe python3)
endif()
# A hostile repository: a clone's own command, its secrets on every road that
# shows file text and into commits, the privacy of what the daemon keeps.
if(ZV_PYTHON3 AND TARGET zorvane)
  find_program(ZV_GIT git)
  if(ZV_GIT)
    add_test(NAME probe_hostile_read
             COMMAND ${ZV_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/probe/hostile_read.py
                     $<TARGET_FILE:zorvane>)
    set_tests_properties(probe_hostile_read PROPERTIES TIMEOUT 300)
  else()
    zv_missing_test(probe_hostile_read git)
  endif()
  # What a careless agent tries against the write side, in multi-step checks
  # (review of every write kind, the LFS gate, the person's record, codename
  # binding, an outside writer beside agents' edits). Needs python3, git,
  # git-lfs.
  add_test(NAME probe_hostile_write
           COMMAND ${ZV_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/probe/hostile_write.py
                   $<TARGET_FILE:zorvane>)
  set_tests_properties(probe_hostile_write PROPERTIES TIMEOUT 300)
endif()
# The list of allowed skips and its reader (scripts/testskips).
if(ZV_PYTHON3)
  add_test(NAME testskips COMMAND ${ZV_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/testing/testskips_check.py)
endif()
