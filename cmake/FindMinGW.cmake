# The MinGW-w64 cross compiler for 64-bit Windows (its POSIX thread model, as the toolchain file
# mingw-w64.cmake uses) and its resource compiler. Sets MinGW_FOUND, MinGW_CXX_COMPILER and
# MinGW_RC_COMPILER. -DCMAKE_DISABLE_FIND_PACKAGE_MinGW=ON configures as if it were missing.
find_program(MinGW_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
find_program(MinGW_RC_COMPILER x86_64-w64-mingw32-windres)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MinGW REQUIRED_VARS MinGW_CXX_COMPILER MinGW_RC_COMPILER)
mark_as_advanced(MinGW_CXX_COMPILER MinGW_RC_COMPILER)
