# SPDX-License-Identifier: Apache-2.0
# Installation: the agent's tree below the prefix, headers, the CMake package
# and the pkg-config file.
#
#   <prefix>/<client version dir>/       ovrel-config, libovrelConfig.so*,
#                                        libzaqUtil.so*, conf/
#                                        (OVREL_CLIENT_VERSION_DIR)
#   <prefix>/globalcfg/                  the agent's global configuration
#   <prefix>/ovrel_update/               the update program and its version
#   <prefix>/include/ovrel/              public headers
#   <prefix>/lib/cmake/ovrelConfig/      find_package(ovrelConfig)
#   <prefix>/lib/pkgconfig/ovrelConfig.pc
#
# Component "runtime" is what an agent host needs, "state" the directory
# the agent writes its identity into; "development" adds what a developer
# builds against. Component "example" (the example agent host,
# ovrel-agent-example, beside the tool) is installed only when asked for by
# name (scripts/demo, the tool tests' image): neither a plain install nor a
# package holds it.
include(CMakePackageConfigHelpers)

set(OVREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovrelConfig)
set(OVREL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS ovrelConfig zaqUtil
  EXPORT ovrelConfigTargets
  LIBRARY DESTINATION ${OVREL_CLIENT_VERSION_DIR}
    COMPONENT runtime
    NAMELINK_COMPONENT development)

if(TARGET ovrel-config)
  install(TARGETS ovrel-config
    RUNTIME DESTINATION ${OVREL_CLIENT_VERSION_DIR} COMPONENT runtime)
  install(TARGETS ovrel-agent-example
    RUNTIME DESTINATION ${OVREL_CLIENT_VERSION_DIR} COMPONENT example EXCLUDE_FROM_ALL)
endif()

# The empty directories of the tree: the library finds its files there.
# "globalcfg" is state, not a file of a package: component "state" makes it
# (mode 0700) in a plain install, the runtime package's postinst on a host,
# where packaging/debian/postinst.in says why it has that mode.
install(DIRECTORY DESTINATION ${OVREL_CLIENT_VERSION_DIR}/conf COMPONENT runtime)
install(DIRECTORY DESTINATION globalcfg COMPONENT state
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION ovrel_update COMPONENT runtime)

install(FILES
  include/AtomicInt64.h
  include/Config.h
  include/CurrentVersionCache.h
  include/OnlineClientConf.h
  include/OnlineSettingList.h
  include/OnlineSettingsView.h
  include/OvrelExport.h
  include/Singleton.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovrel
  COMPONENT development)
install(DIRECTORY platform/zaq/include/zaq
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovrel
  COMPONENT development
  FILES_MATCHING PATTERN "*.h")

install(EXPORT ovrelConfigTargets
  NAMESPACE ovrel::
  DESTINATION ${OVREL_INSTALL_CMAKEDIR}
  COMPONENT development)

configure_package_config_file(cmake/ovrelConfigConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfig.cmake
  INSTALL_DESTINATION ${OVREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfigVersion.cmake
  DESTINATION ${OVREL_INSTALL_CMAKEDIR}
  COMPONENT development)

# The pkg-config file names its prefix relative to its own directory, so the
# tree can be moved or unpacked anywhere (a package root, a test prefix).
file(RELATIVE_PATH OVREL_PC_PREFIX_FROM_PCDIR
  /${OVREL_INSTALL_PKGCONFIGDIR} /)
string(REGEX REPLACE "/$" "" OVREL_PC_PREFIX_FROM_PCDIR "${OVREL_PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/ovrelConfig.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfig.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfig.pc
  DESTINATION ${OVREL_INSTALL_PKGCONFIGDIR}
  COMPONENT development)
