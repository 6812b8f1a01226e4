# The standalone HTML-form page in headless Chromium (page.mjs): a helper
# program writes the pages, puppeteer-core from tests/npm drives Debian's
# chromium (skipped, exit 77, when either is missing; a failure under
# ZV_TEST_REQUIRE=all).
find_program(ZV_NODE node)
if(ZV_NODE AND TARGET zv_memory)
  add_executable(htmlform_pagegen ${CMAKE_SOURCE_DIR}/tests/htmlform_e2e/pagegen.cpp)
  target_link_libraries(htmlform_pagegen PRIVATE zv_memory)
  add_test(NAME htmlform_browser
           COMMAND ${ZV_NODE} ${CMAKE_SOURCE_DIR}/tests/htmlform_e2e/page.mjs
                   $<TARGET_FILE:htmlform_pagegen>)
  set_tests_properties(htmlform_browser PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
elseif(TARGET zv_memory)
  zv_missing_test(htmlform_browser node)
endif()
