# SPDX-License-Identifier: Apache-2.0
# CPack post-build script: completes the -dbgsym package that CPack makes.
# CPack lists its files in DEBIAN/md5sums with the absolute staging path and
# ships no /usr/share/doc for it. The package is unpacked, its md5sums made
# relative, /usr/share/doc/<dbgsym> linked to the runtime package's
# documentation (as Debian's own -dbgsym packages do, beside their Depends
# on the same version), and packed again.
foreach(dbgsym IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${dbgsym}" NAME)
  if(NOT name MATCHES "^([^_]+)-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(binary_package "${CMAKE_MATCH_1}")
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-repack/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}/..")
  execute_process(COMMAND dpkg-deb -R "${dbgsym}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/md5sums" sums)
  string(REGEX REPLACE "  [^\n]*-dbgsym/usr/" "  usr/" sums "${sums}")
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${binary_package}" "${tree}/usr/share/doc/${binary_package}-dbgsym" SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${dbgsym}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
