# Run by cpack after each generator: SHA256SUMS in the packages' folder, one line for each
# package of this build, as "sha256sum -c SHA256SUMS" reads it. The generator's own packages
# are read where it made them (cpack copies them into the folder afterwards), the others in
# the folder, where they are there.
set(folder "${CPACK_OUTPUT_FILE_PREFIX}")
set(lines "")
foreach(name IN LISTS CPACK_PELKAR_PACKAGE_NAMES)
  set(path "${folder}/${name}")
  foreach(made IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(made_name "${made}" NAME)
    if(made_name STREQUAL name)
      set(path "${made}")
    endif()
  endforeach()
  if(EXISTS "${path}")
    file(SHA256 "${path}" sum)
    string(APPEND lines "${sum}  ${name}\n")
  endif()
endforeach()
file(WRITE "${folder}/SHA256SUMS.part" "${lines}")
file(RENAME "${folder}/SHA256SUMS.part" "${folder}/SHA256SUMS")
