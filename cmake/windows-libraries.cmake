# pelkar-export's libraries for 64-bit Windows: CFITSIO and libpng, built as static libraries with
# the MinGW-w64 toolchain from Debian's source packages by tools/windows-libraries, once for a
# build folder (a later configure keeps them), and zlib from libz-mingw-w64-dev. Included by a
# Windows build and by a build that makes the Windows zip (which hands the same prefix to its
# Windows build). Sets:
#   PELKAR_WINDOWS_LIBRARIES_FOUND    the three are there
#   PELKAR_WINDOWS_LIBRARIES_WHY      where not, why (one line)
#   PELKAR_WINDOWS_LICENSE_NOTICES    the licence notices of CFITSIO, libpng and zlib, for the zip
#   PELKAR_WINDOWS_CFITSIO_LIBRARY, PELKAR_WINDOWS_PNG_LIBRARY, PELKAR_WINDOWS_ZLIB_LIBRARY,
#   PELKAR_WINDOWS_LIBRARIES_INCLUDE
# The versions and checksums of the source packages used are printed at configure and kept in
# PREFIX/sources.txt.
set(PELKAR_WINDOWS_LIBRARIES_PREFIX ${CMAKE_BINARY_DIR}/windows-libraries CACHE PATH
    "Where CFITSIO and libpng for Windows are built (a prefix built before is kept)")
set(PELKAR_WINDOWS_CFITSIO_VERSION "" CACHE STRING
    "Debian version of the cfitsio source package for Windows; empty: the archive's")
set(PELKAR_WINDOWS_LIBPNG_VERSION "" CACHE STRING
    "Debian version of the libpng1.6 source package for Windows; empty: the archive's")
set(PELKAR_SOURCE_CACHE "" CACHE PATH
    "Cache of checked Debian source downloads; empty: the user's (~/.cache/pelkar/debian-sources)")

set(PELKAR_WINDOWS_LIBRARIES_FOUND OFF)
set(PELKAR_WINDOWS_LIBRARIES_WHY)
set(PELKAR_WINDOWS_LICENSE_NOTICES)
set(triple x86_64-w64-mingw32)  # as cmake/mingw-w64.cmake
find_library(PELKAR_WINDOWS_ZLIB_LIBRARY NAMES libz.a PATHS /usr/${triple}/lib
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(PELKAR_WINDOWS_ZLIB_INCLUDE zlib.h PATHS /usr/${triple}/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(PELKAR_WINDOWS_ZLIB_NOTICE copyright PATHS /usr/share/doc/libz-mingw-w64-dev
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(PELKAR_PYTHON python3 HINTS /usr/bin)  # the system's, before any on PATH
mark_as_advanced(PELKAR_WINDOWS_ZLIB_LIBRARY PELKAR_WINDOWS_ZLIB_INCLUDE
                 PELKAR_WINDOWS_ZLIB_NOTICE PELKAR_PYTHON)

if(NOT PELKAR_WINDOWS_ZLIB_LIBRARY OR NOT PELKAR_WINDOWS_ZLIB_INCLUDE
   OR NOT PELKAR_WINDOWS_ZLIB_NOTICE)
  set(PELKAR_WINDOWS_LIBRARIES_WHY "no zlib for MinGW-w64 (Debian: libz-mingw-w64-dev)")
  return()
endif()
if(NOT PELKAR_PYTHON)
  set(PELKAR_WINDOWS_LIBRARIES_WHY "no python3 to fetch and build them (Debian: python3)")
  return()
endif()

set(script ${CMAKE_CURRENT_LIST_DIR}/../tools/windows-libraries)
set(wants)
if(PELKAR_WINDOWS_CFITSIO_VERSION)
  list(APPEND wants --want cfitsio=${PELKAR_WINDOWS_CFITSIO_VERSION})
endif()
if(PELKAR_WINDOWS_LIBPNG_VERSION)
  list(APPEND wants --want libpng1.6=${PELKAR_WINDOWS_LIBPNG_VERSION})
endif()
if(PELKAR_SOURCE_CACHE)
  list(APPEND wants --cache ${PELKAR_SOURCE_CACHE})
endif()
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
if(cores GREATER 8)
  set(cores 8)
endif()
set(prefix ${PELKAR_WINDOWS_LIBRARIES_PREFIX})
execute_process(
  COMMAND ${PELKAR_PYTHON} ${script} build --prefix ${prefix}
          --toolchain ${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake
          --zlib-library ${PELKAR_WINDOWS_ZLIB_LIBRARY}
          --zlib-include ${PELKAR_WINDOWS_ZLIB_INCLUDE}
          --zlib-notice ${PELKAR_WINDOWS_ZLIB_NOTICE} --jobs ${cores} ${wants}
  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
string(STRIP "${log}" log)
if(status EQUAL 3)
  # Not to be had here and now (no network and nothing cached, a version the archive lacks):
  # the build goes on without them, and says why.
  string(REGEX REPLACE "^.*windows-libraries: not available: " "" why "${log}")
  string(REGEX REPLACE "\n.*$" "" why "${why}")
  set(PELKAR_WINDOWS_LIBRARIES_WHY "${why}")
  message(STATUS "CFITSIO and libpng for Windows: not available:\n${log}")
  return()
elseif(NOT status EQUAL 0)
  # A download that does not match the archive's signed index, or a failed build, is no
  # missing library: it stops the configure.
  message(FATAL_ERROR "tools/windows-libraries failed (${status}):\n${log}")
endif()
message(STATUS "CFITSIO and libpng for Windows, from Debian's source packages:\n${log}")

set(PELKAR_WINDOWS_LIBRARIES_FOUND ON)
set(PELKAR_WINDOWS_CFITSIO_LIBRARY ${prefix}/lib/libcfitsio.a)
set(PELKAR_WINDOWS_PNG_LIBRARY ${prefix}/lib/libpng16.a)
set(PELKAR_WINDOWS_LIBRARIES_INCLUDE ${prefix}/include)
foreach(library cfitsio libpng zlib)
  list(APPEND PELKAR_WINDOWS_LICENSE_NOTICES ${prefix}/share/licenses/${library}.txt)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${prefix}/sources.txt)
