# The body of a stand-in test (zv_missing.cmake): cmake -DWHAT=... -P this file.
if("$ENV{ZV_TEST_REQUIRE}" STREQUAL "all")
  message(FATAL_ERROR "FAIL needs ${WHAT} (required by ZV_TEST_REQUIRE=all)")
endif()
message(NOTICE "skip needs ${WHAT} (ZV_TEST_REQUIRE=all makes this a failure)")
