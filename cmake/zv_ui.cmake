# The dashboard carried inside the program: ui/build.mjs (Node, esbuild and
# Monaco from ui/node_modules, installed by scripts/setup) writes
# <build>/uiembed/ from ui/src/, and zv_embed_tree links that tree into the
# target. -DZV_UI=OFF builds a program without a UI. The custom target
# `uiembed` builds the tree alone (tools/build-dovuze.sh).
option(ZV_UI "Build the dashboard from ui/ and carry it inside the program" ON)

function(zv_ui_tree TARGET)
  if(NOT ZV_UI)
    return()
  endif()
  find_program(ZV_UI_NODE node)
  if(NOT ZV_UI_NODE)
    message(FATAL_ERROR "the UI build needs Node.js (run scripts/setup), or configure with -DZV_UI=OFF")
  endif()
  set(ui ${CMAKE_SOURCE_DIR}/ui)
  file(GLOB_RECURSE ui_srcs CONFIGURE_DEPENDS ${ui}/src/*)
  # The program's version constant is the one of base/appversion.cpp.
  file(STRINGS ${CMAKE_SOURCE_DIR}/src/base/appversion.cpp vline REGEX "^#define ZV_APP_VERSION \"")
  string(REGEX REPLACE "^#define ZV_APP_VERSION \"([^\"]*)\".*" "\\1" version "${vline}")
  string(TOLOWER "${CMAKE_BUILD_TYPE}" mode)
  if(NOT mode)
    set(mode "release")
  endif()
  zv_embed_tree(${TARGET} ui ${CMAKE_BINARY_DIR}/uiembed
    DEPENDS ${ui_srcs} ${ui}/build.mjs ${ui}/package-lock.json
    COMMAND ${ZV_UI_NODE} ${ui}/build.mjs --out ${CMAKE_BINARY_DIR}/uiembed
            --version ${version} --mode ${mode})
  add_custom_target(uiembed)
  add_dependencies(uiembed embed_ui)
endfunction()
