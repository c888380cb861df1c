# cmake -DGROFF=... -DPAGE=page.1 -P check-manual.cmake
# Fails when groff has anything at all to say about the page.
execute_process(COMMAND ${GROFF} -z -ww -man ${PAGE}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "groff -z -ww -man ${PAGE} (status ${status}):\n${out}${err}")
endif()
