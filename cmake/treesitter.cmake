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
set(ZV_TS_RUNTIME_OPTS -O3 -w --param=max-inline-insns-auto=200 --param=inline-unit-growth=200
                     --param=large-function-growth=400)
target_compile_options(ts_runtime PRIVATE ${ZV_TS_RUNTIME_OPTS})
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

# Profile feedback for the parse (GCC): the runtime and the Go grammar are
# compiled once more with counters, a trainer (cmake/tstrain/tstrain.c) parses a
# fixed set of Go sources with them on one thread, and the program's runtime
# and Go grammar are compiled with the counts it left: the branches laid out
# for the way they go, the hot paths inlined and the cold ones kept small,
# about 15 % fewer instructions per Go file parsed. The set and the sources fix
# the counts (all but the few that record the addresses a copy was handed, and
# those only tell the copy's alignment), so every clean build makes the same
# objects. Functions the training never ran keep their plain optimisation
# (-fprofile-partial-training), so the other grammars' parses lose nothing.
# Counts that do not match the source (a function changed since the training)
# are dropped for that function without a word: the build goes on as without
# them. With -DZV_TS_PROFILE=OFF the parse is built without it; so it is
# without the sources (Debian's golang-1.19-src, which scripts/setup installs)
# or with another compiler, and configuring says so.
option(ZV_TS_PROFILE "Compile the parse with profile feedback from a training run" ON)
set(ZV_TS_TRAIN_ROOT "/usr/share/go-1.19/src" CACHE PATH "The Go sources the parse is trained on")
set(ZV_TS_TRAIN_DIRS fmt net strings)
set(_train_files "")
if(ZV_TS_PROFILE)
  include(CheckCCompilerFlag)
  check_c_compiler_flag(-fprofile-partial-training ZV_HAVE_PARTIAL_TRAINING)
  if(NOT CMAKE_C_COMPILER_ID STREQUAL "GNU" OR NOT ZV_HAVE_PARTIAL_TRAINING)
    message(STATUS "The parse is built without profile feedback: it needs GCC 10 or later "
                   "(the C compiler is ${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION})")
  else()
    foreach(d ${ZV_TS_TRAIN_DIRS})
      file(GLOB_RECURSE _f ${ZV_TS_TRAIN_ROOT}/${d}/*.go)
      list(APPEND _train_files ${_f})
    endforeach()
    if(NOT _train_files)
      message(WARNING "The parse is built without profile feedback (about 15 % more "
                      "instructions): no Go sources to train it on in ${ZV_TS_TRAIN_ROOT} "
                      "(golang-1.19-src, which scripts/setup installs; or set ZV_TS_TRAIN_ROOT)")
    endif()
  endif()
endif()
if(_train_files)
  list(SORT _train_files)
  list(JOIN _train_files "\n" _train_text)
  set(_train_list ${CMAKE_BINARY_DIR}/tstrain/files.txt)
  # Rewritten only when the set changes, so an unchanged set trains once.
  file(WRITE ${_train_list}.new "${_train_text}\n")
  configure_file(${_train_list}.new ${_train_list} COPYONLY)

  set(ZV_GO_GRAMMAR_SRC ${ZV_NPM}/tree-sitter-go/src)
  # The counts are named by -dumpdir and -dumpbase, the same for the trainer's
  # object of a file and the program's: the compiler also keys the counts of
  # a file's static functions by that name.
  set(_counts ${CMAKE_BINARY_DIR}/tsprofile)
  set(ZV_TS_COUNTS_RUNTIME -dumpdir ${_counts}/ -dumpbase runtime)
  set(ZV_TS_COUNTS_GO -dumpdir ${_counts}/ -dumpbase go)
  file(MAKE_DIRECTORY ${_counts})
  set(_stamp ${_counts}/counts.stamp)
  add_subdirectory(${CMAKE_SOURCE_DIR}/cmake/tstrain ${CMAKE_BINARY_DIR}/tstrain)

  # Only these two objects wait for the training: a dependence on the file
  # the trainer's folder makes, not on a target, so the objects of the areas
  # above the runtime compile meanwhile.
  set_target_properties(ts_runtime tsg_tree_sitter_go_ PROPERTIES C_COMPILER_LAUNCHER "")
  # A mismatch or a missing count is no error and no noise (-w silences both
  # already; named so that they stay silent without it).
  set(_use -fprofile-use -fprofile-partial-training -Wno-coverage-mismatch -Wno-missing-profile)
  set_source_files_properties(${TS_LIB}/src/lib.c PROPERTIES OBJECT_DEPENDS ${_stamp}
    COMPILE_OPTIONS "${_use};${ZV_TS_COUNTS_RUNTIME}")
  set_source_files_properties(${ZV_GO_GRAMMAR_SRC}/parser.c PROPERTIES OBJECT_DEPENDS ${_stamp}
    COMPILE_OPTIONS "${_use};${ZV_TS_COUNTS_GO}")
  list(JOIN ZV_TS_TRAIN_DIRS ", " _dirs)
  message(STATUS "The parse is compiled with profile feedback, trained on ${_dirs} of "
                 "${ZV_TS_TRAIN_ROOT}")
endif()
