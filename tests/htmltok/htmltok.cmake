# The HTML tokenizer against the npm parse5-sax-parser (installed in tests/npm
# by scripts/setup): the same token streams for a hand-made corpus and random
# mixes. Skipped (exit 77) when node or the package is missing.
find_program(ZV_NODE node)
if(ZV_NODE)
  add_executable(htmltok_dump ${CMAKE_SOURCE_DIR}/tests/htmltok/dump.cpp)
  target_link_libraries(htmltok_dump PRIVATE zv_base)
  add_test(NAME htmltok_oracle
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/htmltok/oracle.mjs $<TARGET_FILE:htmltok_dump>
                   ${CMAKE_SOURCE_DIR}/tests/npm)
  set_tests_properties(htmltok_oracle PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
else()
  zv_missing_test(htmltok_oracle node)
endif()
