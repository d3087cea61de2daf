# Installation: the agent's tree below the prefix, headers, and the CMake
# package.
include(CMakePackageConfigHelpers)

set(OVREL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovrelConfig)

install(TARGETS ovrelConfig zaqUtil
  EXPORT ovrelConfigTargets
  LIBRARY DESTINATION ${OVREL_CLIENT_VERSION_DIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovrel)

install(FILES
  include/AtomicInt64.h
  include/Config.h
  include/CurrentVersionCache.h
  include/OnlineClientConf.h
  include/OvrelExport.h
  include/Singleton.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovrel)
install(FILES platform/zaq/include/zaq/ZaqUtil.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ovrel/zaq)

install(EXPORT ovrelConfigTargets
  NAMESPACE ovrel::
  DESTINATION ${OVREL_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/ovrelConfigConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfig.cmake
  INSTALL_DESTINATION ${OVREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ovrelConfigConfigVersion.cmake
  DESTINATION ${OVREL_INSTALL_CMAKEDIR})
