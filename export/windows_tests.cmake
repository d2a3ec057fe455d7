# The Windows build's pelkar-export.exe under Wine, against the native build of the same
# source (built here by a fixture, cmake/build-native-export.cmake): the export's end-to-end
# table on both, and what only the Windows build can show (its workers as processes of their
# own, one ended by TerminateProcess, Ctrl+C). The tests run pelkar-export.exe one run at a
# time (a lock of their own), so that the processes counted are the run's; the test tool
# worker_probe.exe sees them from Windows itself.
find_program(PELKAR_HOST_PYTHON python3 HINTS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
mark_as_advanced(PELKAR_HOST_PYTHON)
add_executable(worker_probe worker_probe.cpp)
# The same program without its manifest, whose UTF-8 code page would make the system's ANSI
# calls right too and hide a name that reaches one: the comparison runs it.
add_executable(pelkar-export-plain cli/main.cpp)
target_link_libraries(pelkar-export-plain PRIVATE pelkar_export)
pelkar_windows_resources(pelkar-export-plain "${PELKAR_EXPORT_SUMMARY}" NO_MANIFEST)
if(NOT PELKAR_HOST_PYTHON)
  message(STATUS "pelkar-export.exe's end-to-end tests: NOT run, no python3 (Debian: python3)")
  return()
endif()
set(native ${CMAKE_BINARY_DIR}/native-export)
add_test(NAME NativeExportForComparison
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBINARY=${native}
          -P ${PROJECT_SOURCE_DIR}/cmake/build-native-export.cmake)
set_tests_properties(NativeExportForComparison PROPERTIES FIXTURES_SETUP native_export
                     TIMEOUT 900)
foreach(part parity windows)
  if(part STREQUAL parity)
    set(program pelkar-export-plain)
  else()
    set(program pelkar-export)
  endif()
  add_test(NAME ExportUnderWine_${part}
    COMMAND ${PELKAR_HOST_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows_export_test.py ${part}
            --windows $<TARGET_FILE:${program}> --probe $<TARGET_FILE:worker_probe>
            --native ${native}/export/pelkar-export --pelkar ${native}/pelkar
            --wine-run ${PROJECT_SOURCE_DIR}/tools/wine-run
            --sample ${PROJECT_SOURCE_DIR}/samples/M51.ST4 --scratch ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(ExportUnderWine_${part} PROPERTIES
    FIXTURES_REQUIRED "native_export;wine_server" RESOURCE_LOCK pelkar_export_exe
    ENVIRONMENT WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix TIMEOUT 900 SKIP_RETURN_CODE 77
    COST 300)
endforeach()
