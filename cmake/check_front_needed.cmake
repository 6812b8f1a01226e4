# cmake -DPROGRAM=<file> -P check_front_needed.cmake
# Fails when the front program needs a shared library beyond the C and C++
# runtimes (libstdc++, libm, libgcc_s, libc and the dynamic loader): the
# client words must start without loading libcurl, OpenSSL or the rest.
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" lines "${out}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".*\\[([^]]*)\\].*" "\\1" lib "${line}")
  if(NOT lib MATCHES "^(libstdc\\+\\+|libm|libgcc_s|libc|ld-linux[-a-z0-9_]*)\\.so(\\.[0-9]+)*$")
    message(FATAL_ERROR "${PROGRAM} needs ${lib}: the front program may link only the C and C++ runtimes")
  endif()
endforeach()
