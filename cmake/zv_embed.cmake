# zv_embed_tree(<target> <name> <dir> [DEPENDS file...] [COMMAND cmd...])
#
# Carries the folder <dir> inside <target>. At build time (after COMMAND, when
# given, has written the folder) cmake/zv_embed_gen.cmake writes
#   <build>/embed/<name>.S    one .incbin per file in .rodata, with a
#                             .note.GNU-stack section (the stack stays
#                             non-executable) and each file's MD5 in a comment,
#   <build>/embed/<name>.cpp  the table returned by zv_embed_<name>()
#                             (base/embed.h),
# both replaced only when their text changes: a changed file changes the
# assembly text, so the target is rebuilt with the new bytes, and an unchanged
# tree recompiles nothing. The step reruns when a file of DEPENDS changes.
enable_language(ASM)

function(zv_embed_tree TARGET NAME DIR)
  cmake_parse_arguments(E "" "" "DEPENDS;COMMAND" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/embed)
  set(stamp ${out}/${NAME}.stamp)
  set(gen_s ${out}/${NAME}.S)
  set(gen_cpp ${out}/${NAME}.cpp)
  set(pre)
  if(E_COMMAND)
    set(pre COMMAND ${E_COMMAND})
  endif()
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${gen_s} ${gen_cpp}
    ${pre}
    COMMAND ${CMAKE_COMMAND} -DDIR=${DIR} -DNAME=${NAME} -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/zv_embed_gen.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${E_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/zv_embed_gen.cmake
    COMMENT "Embedding ${NAME} from ${DIR}"
    VERBATIM)
  add_custom_target(embed_${NAME} DEPENDS ${stamp})
  target_sources(${TARGET} PRIVATE ${gen_s} ${gen_cpp})
  add_dependencies(${TARGET} embed_${NAME})
endfunction()
