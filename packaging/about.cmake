# What the packages and pelkar.exe's version information say about the project, in one place;
# the copyright notice is LICENSE's own.
set(PELKAR_AUTHORS "The Pelkar developers")
set(PELKAR_CONTACT "${PELKAR_AUTHORS} <pelkar@example.org>")  # upstream, as Name <address>
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../LICENSE PELKAR_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
set(PELKAR_SUMMARY "Converts ST-4 CCD images to the ST-6 format")
set(PELKAR_EXPORT_SUMMARY "Exports ST-4 and ST-6 CCD images and archives to FITS, PNG and pages")

# The version as Windows holds it: four numbers, the missing ones 0.
set(PELKAR_VERSION_NUMBERS ${PROJECT_VERSION_MAJOR})
foreach(part MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND PELKAR_VERSION_NUMBERS 0)
  else()
    list(APPEND PELKAR_VERSION_NUMBERS ${PROJECT_VERSION_${part}})
  endif()
endforeach()
string(REPLACE ";" "," PELKAR_VERSION_COMMAS "${PELKAR_VERSION_NUMBERS}")
string(REPLACE ";" "." PELKAR_VERSION_DOTS "${PELKAR_VERSION_NUMBERS}")
