# pelkar.exe's resources, compiled by windres: the version information and the manifest. Tests
# of the wide-character names build without the manifest, whose UTF-8 code page would make the
# ANSI calls right too and hide a name that reaches one.
option(PELKAR_WINDOWS_MANIFEST
  "Embed the manifest in pelkar.exe (supported Windows versions, UTF-8 code page)" ON)

enable_language(RC)
include(${CMAKE_CURRENT_LIST_DIR}/../about.cmake)

set(manifest ${CMAKE_CURRENT_BINARY_DIR}/pelkar.exe.manifest)
if(PELKAR_WINDOWS_MANIFEST)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/pelkar.exe.manifest.in ${manifest} @ONLY)
  set(PELKAR_MANIFEST_RESOURCE "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${manifest}\"")
else()
  set(PELKAR_MANIFEST_RESOURCE "// Built without the manifest (PELKAR_WINDOWS_MANIFEST=OFF).")
  message(STATUS "pelkar.exe: built WITHOUT its manifest (PELKAR_WINDOWS_MANIFEST=OFF)")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/pelkar.rc.in ${CMAKE_CURRENT_BINARY_DIR}/pelkar.rc @ONLY)
target_sources(pelkar PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pelkar.rc)
if(PELKAR_WINDOWS_MANIFEST)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/pelkar.rc PROPERTIES
    OBJECT_DEPENDS ${manifest})
endif()

# The release build carries no symbols or debugging sections (the static C++ runtime brings
# its own even without -g).
target_link_options(pelkar PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
# No link time in the PE header, so that a build is the same bytes whatever the day; the strip
# of a packaging install writes SOURCE_DATE_EPOCH there instead (packaging/).
target_link_options(pelkar PRIVATE -Wl,--no-insert-timestamp)
