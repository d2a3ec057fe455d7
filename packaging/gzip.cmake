# Compresses one file as Debian keeps documentation: gzip -9n, no name or time stored, so the
# same input always gives the same bytes.   cmake -DINPUT=FILE -DOUTPUT=FILE.gz -P gzip.cmake
execute_process(COMMAND gzip -9nc ${INPUT} OUTPUT_FILE ${OUTPUT}.part RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "gzip ${INPUT} failed: ${failed}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
