# The tree-sitter runtime and grammars come as C sources from the pinned npm
# packages in third_party/npm (scripts/setup installs them).
set(ZV_NPM ${CMAKE_SOURCE_DIR}/third_party/npm/node_modules)
set(TS_LIB ${ZV_NPM}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${TS_LIB}/src/lib.c)
  message(FATAL_ERROR "tree-sitter sources missing: run scripts/setup")
endif()

add_library(ts_runtime STATIC ${TS_LIB}/src/lib.c ${CMAKE_SOURCE_DIR}/cmake/tsscanner.c)
target_include_directories(ts_runtime PUBLIC ${TS_LIB}/include PRIVATE ${TS_LIB}/src)
# -O3: the parse is most of a full run's time, and the runtime's inner loops
# (lexing, table lookups, the stack) gain a few per cent from it. Not built
# as position-independent code for a shared library (it is linked into the
# executables only): with -fPIC every global function of the runtime's one
# unit may be interposed, so none of its small helpers (the table lookups,
# the subtree accessors) could be inlined into the parse loop. The inlining
# limits are raised for the same loop: the runtime's helpers the compiler
# would call (the stack's, the table lookups) go into it, about 6 % fewer
# instructions for a parse.
target_compile_options(ts_runtime PRIVATE -O3 -w --param=max-inline-insns-auto=200
                       --param=inline-unit-growth=200 --param=large-function-growth=400)
set_target_properties(ts_runtime PROPERTIES C_STANDARD 11)

# zv_grammar(<npm package> [SUBDIR <folder holding src/>])
# Compiles the package's src/parser.c and its external scanner, if any.
set(ZV_GRAMMAR_SOURCES "")
function(zv_grammar PKG)
  cmake_parse_arguments(G "" "SUBDIR" "" ${ARGN})
  set(src ${ZV_NPM}/${PKG})
  if(G_SUBDIR)
    set(src ${src}/${G_SUBDIR})
  endif()
  set(src ${src}/src)
  if(NOT EXISTS ${src}/parser.c)
    message(FATAL_ERROR "grammar sources missing: ${src}/parser.c (run scripts/setup)")
  endif()
  set(files ${src}/parser.c)
  if(EXISTS ${src}/scanner.c)
    list(APPEND files ${src}/scanner.c)
  endif()
  if(EXISTS ${src}/scanner.cc)
    list(APPEND files ${src}/scanner.cc)
  endif()
  string(MAKE_C_IDENTIFIER "${PKG}_${G_SUBDIR}" tgt)
  add_library(tsg_${tgt} OBJECT ${files})
  target_include_directories(tsg_${tgt} PRIVATE ${src})
  target_compile_options(tsg_${tgt} PRIVATE -O3 -w)
  set_target_properties(tsg_${tgt} PROPERTIES C_STANDARD 11)
  set_property(GLOBAL APPEND PROPERTY ZV_GRAMMAR_OBJECTS $<TARGET_OBJECTS:tsg_${tgt}>)
endfunction()

zv_grammar(tree-sitter-go)
zv_grammar(tree-sitter-python)
zv_grammar(tree-sitter-javascript)
zv_grammar(tree-sitter-html)
zv_grammar(tree-sitter-css)
zv_grammar(tree-sitter-c-sharp)
zv_grammar(tree-sitter-rust)
zv_grammar(tree-sitter-c)
zv_grammar(tree-sitter-cpp)
zv_grammar(tree-sitter-java)
zv_grammar(tree-sitter-pascal)
# PHP files start with "<?php": the full grammar (HTML around PHP), not php_only.
zv_grammar(tree-sitter-php SUBDIR php)
zv_grammar(@derekstride/tree-sitter-sql)
zv_grammar(tree-sitter-json)
# scanner.c includes the core schema file itself.
zv_grammar(@tree-sitter-grammars/tree-sitter-yaml)
# The block grammar only: headings, sections and code fences.
zv_grammar(@tree-sitter-grammars/tree-sitter-markdown SUBDIR tree-sitter-markdown)

get_property(_grammar_objs GLOBAL PROPERTY ZV_GRAMMAR_OBJECTS)
add_library(ts_grammars STATIC ${_grammar_objs})
set_target_properties(ts_grammars PROPERTIES LINKER_LANGUAGE C)
target_link_libraries(ts_grammars PUBLIC ts_runtime)
