# SPDX-License-Identifier: Apache-2.0
# Installation: the agent's tree below the prefix, headers, the CMake package
# and the pkg-config file.
#
#   <prefix>/<client version dir>/       ovrel-config, libovrelConfig.so*,
#                                        libzaqUtil.so*, conf/
#                                        (OVREL_CLIENT_VERSION_DIR)
#   <prefix>/globalcfg/                  the agent's global configuration
#   <prefix>/ovrel_update/               the update program and its version
#   <prefix>/include/ovrel/              public headers (the store's
#                                        ConfigPrivate.h beside Config.h)
#   <prefix>/lib/cmake/ovrelConfig/      find_package(ovrelConfig)
#   <prefix>/lib/pkgconfig/ovrelConfig.pc
#
# Component "runtime" is what an agent host needs (the libraries and the
# tree's directories), "tool" the host tool ovrel-config, "state" the
# directory the agent writes its identity into; "development" adds what a
# developer builds against. Component "example" (the example agent host,
# ovrel-agent-example, beside the tool) is installed only when asked for by
# name (scripts/demo, the tool tests' image): neither a plain install nor a
# package holds it.
include(CMakePackageConfigHelpers)

# Every directory an install creates, the ones it makes on the way
# included, is 0755 whatever the umask (globalcfg: 0700, below).
set(OVREL_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${OVREL_DIRECTORY_PERMISSIONS})

set(OVREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovrelConfig)
set(OVREL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS ovrelConfig zaqUtil
  EXPORT ovrelConfigTargets
  LIBRARY DESTINATION ${OVREL_CLIENT_VERSION_DIR}
    COMPONENT runtime
    NAMELINK_COMPONENT development)

if(TARGET ovrel-config)
  install(TARGETS ovrel-config
    RUNTIME DESTINATION ${OVREL_CLIENT_VERSION_DIR} COMPONENT tool)
  install(TARGETS ovrel-agent-example
    RUNTIME DESTINATION ${OVREL_CLIENT_VERSION_DIR} COMPONENT example EXCLUDE_FROM_ALL)
endif()

# The empty directories of the tree: the library finds its files there.
# "globalcfg" is state, not a file of a package: component "state" makes it
# (mode 0700) in a plain install, the runtime package's postinst on a host,
# where packaging/debian/postinst.in says why it has that mode.
install(DIRECTORY DESTINATION ${OVREL_CLIENT_VERSION_DIR}/conf COMPONENT runtime
  DIRECTORY_PERMISSIONS ${OVREL_DIRECTORY_PERMISSIONS})
install(DIRECTORY DESTINATION globalcfg COMPONENT state
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION ovrel_update COMPONENT runtime
  DIRECTORY_PERMISSIONS ${OVREL_DIRECTORY_PERMISSIONS})

# The public headers, flat in include/ovrel: OVREL_PUBLIC_HEADERS
# (cmake/OvrelExports.cmake, which refuses an exported declaration in a
# header not among them), the store's src/config/ConfigPrivate.h beside the
# facade's Config.h, and zaq/*.h.
install(FILES ${OVREL_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovrel
  COMPONENT development)
install(DIRECTORY platform/zaq/include/zaq
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovrel
  COMPONENT development
  DIRECTORY_PERMISSIONS ${OVREL_DIRECTORY_PERMISSIONS}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT ovrelConfigTargets
  NAMESPACE ovrel::
  DESTINATION ${OVREL_INSTALL_CMAKEDIR}
  COMPONENT development)

# The CMake package and the pkg-config file give a host the canonical,
# absolute run path of the client version directory of the tree they are
# installed in (<prefix>/<client version dir>, lexically normalised), so a
# host built against them starts without LD_LIBRARY_PATH and keeps starting
# after the development files are removed. The prefix is known only when
# installing (cmake --install --prefix, or DESTDIR with the package's
# prefix), so both files are completed then.
set(OVREL_INSTALL_RUN_PATH "@OVREL_INSTALL_RUN_PATH@")
configure_package_config_file(cmake/ovrelConfigConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfig.cmake.install
  INSTALL_DESTINATION ${OVREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
# The pkg-config file names its prefix relative to its own directory, so
# its -I and -L are right wherever the tree is unpacked (a package root, a
# test prefix); only the run path is the tree's place on the target.
file(RELATIVE_PATH OVREL_PC_PREFIX_FROM_PCDIR
  /${OVREL_INSTALL_PKGCONFIGDIR} /)
string(REGEX REPLACE "/$" "" OVREL_PC_PREFIX_FROM_PCDIR "${OVREL_PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/ovrelConfig.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfig.pc.install @ONLY)
install(CODE "
  cmake_path(SET OVREL_INSTALL_RUN_PATH NORMALIZE \"\${CMAKE_INSTALL_PREFIX}/${OVREL_CLIENT_VERSION_DIR}\")
  cmake_path(ABSOLUTE_PATH OVREL_INSTALL_RUN_PATH NORMALIZE)
  string(REGEX REPLACE \"/$\" \"\" OVREL_INSTALL_RUN_PATH \"\${OVREL_INSTALL_RUN_PATH}\")
  foreach(file ovrelConfigConfig.cmake ovrelConfig.pc)
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/\${file}.install\"
      \"${CMAKE_CURRENT_BINARY_DIR}/installed/\${file}\" @ONLY)
  endforeach()
  " COMPONENT development)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/installed/ovrelConfigConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfigVersion.cmake
  DESTINATION ${OVREL_INSTALL_CMAKEDIR}
  COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/installed/ovrelConfig.pc
  DESTINATION ${OVREL_INSTALL_PKGCONFIGDIR}
  COMPONENT development)
