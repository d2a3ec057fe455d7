# Wine, which runs the Windows program in the tests (through tools/wine-run, which also needs
# wineboot and wineserver). Sets Wine_FOUND and Wine_EXECUTABLE.
# -DCMAKE_DISABLE_FIND_PACKAGE_Wine=ON configures as if it were missing.
find_program(Wine_EXECUTABLE wine)
find_program(Wine_BOOT wineboot)
find_program(Wine_SERVER wineserver)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Wine REQUIRED_VARS Wine_EXECUTABLE Wine_BOOT Wine_SERVER)
mark_as_advanced(Wine_EXECUTABLE Wine_BOOT Wine_SERVER)
