# SPDX-License-Identifier: Apache-2.0
# The Debian packages, made by CPack's component mode from the install tree
# below OVREL_INSTALL_ROOT:
#
#   libovrelconfig<n>     component runtime (libraries, tool, the tree's
#                         empty directories) and runtime_debian; <n> is
#                         the SONAME number, OVREL_SOVERSION
#   libovrelconfig-dev    component development (headers, .so links, CMake
#                         package, pkg-config file) and development_debian
#   <package>-dbgsym      the debug symbols cut from the stripped binaries
#
# The *_debian components hold what Debian keeps at the system's fixed
# places (/usr/share/doc/<package>/, the lintian overrides, the man page,
# the bash completion). They are installed only into a package, never by a
# plain `cmake --install`, which lays out the agent's tree alone.
# scripts/package is the entry point; it builds the shipped targets with
# Debian's hardening flags first.
set(OVREL_PACKAGE_RUNTIME libovrelconfig${OVREL_SOVERSION})
set(OVREL_PACKAGE_DEVELOPMENT libovrelconfig-dev)
set(OVREL_PACKAGE_SOURCE libovrelconfig)
set(OVREL_DEBIAN_SOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(OVREL_DEBIAN_BINARY_DIR ${PROJECT_BINARY_DIR}/debian)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${OVREL_PACKAGE_SOURCE})
set(CPACK_PACKAGE_VENDOR ovrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian revision: "0ovrel<n>", the form of a vendor's package that is no
# Debian upload (so its first changelog entry closes no ITP bug).
set(CPACK_DEBIAN_PACKAGE_RELEASE 0ovrel1)
set(OVREL_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX ${OVREL_INSTALL_ROOT})
set(CPACK_INSTALL_PREFIX ${OVREL_INSTALL_ROOT})
# The *_debian components install to absolute paths; DESTDIR keeps them in
# the package's staging tree.
set(CPACK_SET_DESTDIR ON)

# Each description below begins with its package's summary line; with the
# common summary empty, CPack prepends none.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime runtime_debian development development_debian)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
foreach(part runtime development)
  string(TOUPPER ${part} PART)
  set(CPACK_COMPONENT_${PART}_GROUP ${part})
  set(CPACK_COMPONENT_${PART}_DEBIAN_GROUP ${part})
endforeach()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ovrel developers <dev@ovrel.invalid>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${OVREL_PACKAGE_SOURCE})
# Strips the binaries and keeps their debug symbols, by build ID, in the
# -dbgsym package.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/OvrelDbgsymRepack.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Earlier releases shipped everything in one package, ovrel-config; both
# packages take its files over on upgrade.
set(OVREL_PACKAGE_SUPERSEDES "ovrel-config (<< ${OVREL_DEBIAN_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OVREL_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_BREAKS ${OVREL_PACKAGE_SUPERSEDES})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_REPLACES ${OVREL_PACKAGE_SUPERSEDES})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"${PROJECT_DESCRIPTION}
libovrelConfig gives the processes of the ovrel host security agent their
static facts, the machine identity, shared runtime registers and the
online settings pushed by the management server. This package holds
libovrelConfig and its utility library libzaqUtil in the agent's client
version directory, the ovrel-config host tool beside them, and the empty
directories of the agent's tree.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${OVREL_DEBIAN_BINARY_DIR}/shlibs
  ${OVREL_DEBIAN_BINARY_DIR}/postinst
  ${OVREL_DEBIAN_BINARY_DIR}/postrm)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${OVREL_PACKAGE_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_BREAKS ${OVREL_PACKAGE_SUPERSEDES})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_REPLACES ${OVREL_PACKAGE_SUPERSEDES})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${OVREL_PACKAGE_RUNTIME} (= ${OVREL_DEBIAN_VERSION}), libjsoncpp-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"${PROJECT_DESCRIPTION} (development files)
The headers of libovrelConfig and libzaqUtil, the links to build against
them, the CMake package ovrelConfig and the pkg-config file ovrelConfig.pc,
for agent modules and hosts built against the installed libraries.")

# Control files and the files below /usr/share, configured with the paths
# of this build.
set(OVREL_DEBIAN_VERSION_DIR ${OVREL_INSTALL_ROOT}/${OVREL_CLIENT_VERSION_DIR})
string(REGEX REPLACE "^/" "" OVREL_LINTIAN_ROOT "${OVREL_INSTALL_ROOT}")
foreach(file shlibs changelog runtime.lintian-overrides development.lintian-overrides)
  configure_file(${OVREL_DEBIAN_SOURCE_DIR}/${file}.in ${OVREL_DEBIAN_BINARY_DIR}/${file} @ONLY)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/tools/ovrel-config/ovrel-config.1.in
  ${OVREL_DEBIAN_BINARY_DIR}/ovrel-config.1 @ONLY)
foreach(script postinst postrm)
  configure_file(${OVREL_DEBIAN_SOURCE_DIR}/${script}.in ${OVREL_DEBIAN_BINARY_DIR}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()

# Debian compresses changelogs and man pages with gzip -9n (no name, no
# time stamp, so the packages are reproducible).
find_program(OVREL_GZIP gzip REQUIRED)
function(ovrel_debian_gzip input output)
  add_custom_command(OUTPUT ${OVREL_DEBIAN_BINARY_DIR}/${output}
    COMMAND ${OVREL_GZIP} -9nc ${input} > ${OVREL_DEBIAN_BINARY_DIR}/${output}
    DEPENDS ${input} VERBATIM)
endfunction()
ovrel_debian_gzip(${OVREL_DEBIAN_BINARY_DIR}/changelog changelog.Debian.gz)
ovrel_debian_gzip(${OVREL_DEBIAN_BINARY_DIR}/ovrel-config.1 ovrel-config.1.gz)
add_custom_target(ovrel_debian_files ALL DEPENDS
  ${OVREL_DEBIAN_BINARY_DIR}/changelog.Debian.gz ${OVREL_DEBIAN_BINARY_DIR}/ovrel-config.1.gz)

foreach(part RUNTIME DEVELOPMENT)
  string(TOLOWER ${part} component)
  set(package ${OVREL_PACKAGE_${part}})
  install(FILES ${OVREL_DEBIAN_SOURCE_DIR}/copyright ${OVREL_DEBIAN_BINARY_DIR}/changelog.Debian.gz
    DESTINATION /usr/share/doc/${package}
    COMPONENT ${component}_debian EXCLUDE_FROM_ALL)
  install(FILES ${OVREL_DEBIAN_BINARY_DIR}/${component}.lintian-overrides
    DESTINATION /usr/share/lintian/overrides RENAME ${package}
    COMPONENT ${component}_debian EXCLUDE_FROM_ALL)
endforeach()
if(TARGET ovrel-config)
  install(FILES ${OVREL_DEBIAN_BINARY_DIR}/ovrel-config.1.gz
    DESTINATION /usr/share/man/man1
    COMPONENT runtime_debian EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/ovrel-config/ovrel-config.bash-completion
    DESTINATION /usr/share/bash-completion/completions RENAME ovrel-config
    COMPONENT runtime_debian EXCLUDE_FROM_ALL)
endif()

include(CPack)
