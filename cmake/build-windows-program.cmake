# Builds pelkar.exe alone, from this source tree, for the parity test of a native build:
#   cmake -DSOURCE=DIR -DBINARY=DIR [-DMANIFEST=OFF] -P build-windows-program.cmake
if(NOT DEFINED MANIFEST)
  set(MANIFEST ON)
endif()
foreach(step configure build)
  if(step STREQUAL configure)
    set(command ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY}
        -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DPELKAR_TESTS=OFF -DPELKAR_EXPORT=OFF -DPELKAR_WINDOWS_MANIFEST=${MANIFEST})
  else()
    set(command ${CMAKE_COMMAND} --build ${BINARY} --target pelkar --parallel 4)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(failed)
    message(FATAL_ERROR "The Windows build failed at the ${step} step:\n${log}")
  endif()
endforeach()
message(STATUS "Built ${BINARY}/pelkar.exe")
