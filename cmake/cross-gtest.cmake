# GoogleTest built for the target from Debian's googletest source package, for a cross build
# where no GoogleTest of the target is installed. Sets GTest_FOUND; like find_package, it finds
# nothing under -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON.
set(PELKAR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
set(GTest_FOUND FALSE)
if(CMAKE_DISABLE_FIND_PACKAGE_GTest)
  return()
endif()
if(NOT EXISTS ${PELKAR_GTEST_SOURCE}/CMakeLists.txt)
  message(STATUS "No GoogleTest sources in ${PELKAR_GTEST_SOURCE} (Debian: googletest)")
  return()
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${PELKAR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest is not held to this project's warnings.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "" COMPILE_WARNING_AS_ERROR OFF)
foreach(library gtest gtest_main)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()
set(GTest_FOUND TRUE)
