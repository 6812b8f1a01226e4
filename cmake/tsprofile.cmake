# The training run of the parse's profile feedback (run with cmake -P by the
# build, see treesitter.cmake): clears the counts of an earlier run (they
# would add up), runs the trainer over the list and checks that it left the
# counts the program's runtime and Go grammar are compiled with.
#   TRAINER  the trainer executable
#   LIST     the list of Go files it parses
#   COUNTS   the count files the trainer writes (and the compiler reads)
#   STAMP    written when the counts are in place
file(REMOVE ${COUNTS} "${STAMP}")
execute_process(COMMAND "${TRAINER}" "${LIST}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the parse's training run failed (${rc})")
endif()
foreach(f ${COUNTS})
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "the training run left no counts in ${f}")
  endif()
endforeach()
file(TOUCH "${STAMP}")
