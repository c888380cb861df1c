# cmake -DSCDOC=... -DINPUT=page.1.scd -DOUTPUT=page.1 -P scdoc.cmake
# Builds one manual page; a failed build leaves no output behind.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.tmp
  ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${INPUT}:\n${errors}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
