# The Debian package: the whole install tree below OVREL_INSTALL_ROOT, the
# agent's install root. `cpack -G DEB` in the build directory makes it;
# dpkg-shlibdeps declares the shared libraries it needs. libovrelConfig and
# libzaqUtil are private to the package: dpkg-shlibdeps finds them beside
# the tool through the "$ORIGIN" of the run path.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovrel-config)
set(CPACK_PACKAGE_VENDOR ovrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "libovrelConfig and libzaqUtil in the agent's client version directory, the ovrel-config host tool, headers, CMake package and pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${OVREL_INSTALL_ROOT})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ovrel developers <ovrel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
