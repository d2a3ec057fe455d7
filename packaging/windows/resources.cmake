# The resources of the Windows programs, compiled by windres: the version information and the
# manifest. Tests of the wide-character names build without the manifest, whose UTF-8 code page
# would make the ANSI calls right too and hide a name that reaches one.
#   pelkar_windows_resources(TARGET DESCRIPTION [NO_MANIFEST]): TARGET.exe's, DESCRIPTION its
#   FileDescription; NO_MANIFEST leaves the manifest out whatever PELKAR_WINDOWS_MANIFEST says.
option(PELKAR_WINDOWS_MANIFEST
  "Embed the manifest in the programs (supported Windows versions, UTF-8 code page)" ON)

enable_language(RC)
include(${CMAKE_CURRENT_LIST_DIR}/../about.cmake)
set(PELKAR_WINDOWS_RESOURCES ${CMAKE_CURRENT_LIST_DIR})
if(NOT PELKAR_WINDOWS_MANIFEST)
  message(STATUS "The Windows programs: built WITHOUT their manifest (PELKAR_WINDOWS_MANIFEST=OFF)")
endif()

function(pelkar_windows_resources target description)
  cmake_parse_arguments(PARSE_ARGV 2 resources "NO_MANIFEST" "" "")
  set(with_manifest ${PELKAR_WINDOWS_MANIFEST})
  if(resources_NO_MANIFEST)
    set(with_manifest OFF)
  endif()
  set(PELKAR_PROGRAM ${target})
  set(PELKAR_PROGRAM_DESCRIPTION "${description}")
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}.exe.manifest)
  if(with_manifest)
    configure_file(${PELKAR_WINDOWS_RESOURCES}/pelkar.exe.manifest.in ${manifest} @ONLY)
    set(PELKAR_MANIFEST_RESOURCE "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${manifest}\"")
  else()
    set(PELKAR_MANIFEST_RESOURCE "// Built without the manifest (PELKAR_WINDOWS_MANIFEST=OFF).")
  endif()
  set(resources ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PELKAR_WINDOWS_RESOURCES}/pelkar.rc.in ${resources} @ONLY)
  target_sources(${target} PRIVATE ${resources})
  if(with_manifest)
    set_source_files_properties(${resources} PROPERTIES OBJECT_DEPENDS ${manifest})
  endif()
  # The release build carries no symbols or debugging sections (the static C++ runtime brings
  # its own even without -g).
  target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  # No link time in the PE header, so that a build is the same bytes whatever the day; the strip
  # of a packaging install writes SOURCE_DATE_EPOCH there instead (packaging/).
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
endfunction()
