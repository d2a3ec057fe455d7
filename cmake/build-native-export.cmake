# Builds the native pelkar and pelkar-export from this source tree, for the Windows build's
# tests that compare pelkar-export.exe under Wine with them:
#   cmake -DSOURCE=DIR -DBINARY=DIR -P build-native-export.cmake
# A machine without the native libraries (CFITSIO, libpng) builds pelkar alone; the tests then
# say that there is nothing to compare with.
foreach(step configure build)
  if(step STREQUAL configure)
    set(command ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DPELKAR_TESTS=OFF -DPELKAR_PYTHON_MODULE=OFF)
  else()
    set(command ${CMAKE_COMMAND} --build ${BINARY} --target pelkar pelkar-export --parallel 4)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(step STREQUAL build AND log MATCHES "No rule to make target 'pelkar-export'")
    message(STATUS "The native pelkar-export is NOT built: no CFITSIO and libpng here")
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target pelkar --parallel 4
                    RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
  endif()
  if(failed)
    message(FATAL_ERROR "The native build failed at the ${step} step:\n${log}")
  endif()
endforeach()
message(STATUS "Built ${BINARY}")
