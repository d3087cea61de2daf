# SPDX-License-Identifier: Apache-2.0
# The Debian packages, made by CPack's component mode from the install tree
# below OVREL_INSTALL_ROOT. <n> is the SONAME number (OVREL_SOVERSION),
# <tree> the client version directory's name in package form
# (ovrel_client/ovrel_13_11 gives 13-11):
#
#   libovrelconfig<n>-<tree>  component runtime: libovrelConfig.so.<n>* and
#                             libzaqUtil.so.<n>* in the client version
#                             directory, its conf/, ovrel_update/
#   ovrel-config-<tree>       component tool: the tree's ovrel-config, its
#                             man page and bash completion under per-tree
#                             names, and the alternative ovrel-config.1.gz
#                             (with the completion) that points at them
#   libovrelconfig-<tree>-dev component development: headers, .so links,
#                             CMake package, pkg-config file; provides and
#                             conflicts with libovrelconfig-dev, so one tree
#                             at a time is the one hosts build against
#   <package>-dbgsym          the debug symbols cut from the stripped binaries
#
# Every path a runtime or tool package holds names its tree or its SONAME,
# so packages of two trees, and of two SONAMEs in one tree, install side by
# side. The <component>_debian components hold what Debian keeps at the
# system's fixed places (/usr/share/doc/<package>/, the lintian overrides,
# the man page, the bash completion). They are installed only into a
# package, never by a plain `cmake --install`, which lays out the agent's
# tree alone. Component "example" is never packaged. scripts/package is
# the entry point; it builds the shipped targets with Debian's hardening
# flags first.
get_filename_component(OVREL_TREE_NAME ${OVREL_CLIENT_VERSION_DIR} NAME)
string(TOLOWER "${OVREL_TREE_NAME}" OVREL_PACKAGE_TREE)
string(REGEX REPLACE "^ovrel[_-]" "" OVREL_PACKAGE_TREE "${OVREL_PACKAGE_TREE}")
string(REPLACE "_" "-" OVREL_PACKAGE_TREE "${OVREL_PACKAGE_TREE}")
if(NOT OVREL_PACKAGE_TREE MATCHES "^[a-z0-9][a-z0-9.+-]*$")
  message(FATAL_ERROR "the client version directory '${OVREL_TREE_NAME}' gives no valid part "
                      "of a Debian package name ('${OVREL_PACKAGE_TREE}')")
endif()
set(OVREL_PACKAGE_RUNTIME libovrelconfig${OVREL_SOVERSION}-${OVREL_PACKAGE_TREE})
set(OVREL_PACKAGE_TOOL ovrel-config-${OVREL_PACKAGE_TREE})
set(OVREL_PACKAGE_DEVELOPMENT libovrelconfig-${OVREL_PACKAGE_TREE}-dev)
set(OVREL_PACKAGE_SOURCE libovrelconfig)
set(OVREL_DEBIAN_SOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(OVREL_DEBIAN_BINARY_DIR ${PROJECT_BINARY_DIR}/debian)
# The alternative of the tool's man page prefers the highest client
# version: major * 1000 + minor, the first two numbers of the tree's name
# (13-11 gives 13011, 14-1 gives 14001, a name without a number 0), so a
# higher major ranks above every minor of a lower one. The minor is below
# 1000 and the priority within update-alternatives' range (a signed 32-bit
# integer); another name is refused here rather than ranked wrongly.
string(REGEX MATCHALL "[0-9]+" OVREL_TREE_NUMBERS "${OVREL_PACKAGE_TREE}")
list(APPEND OVREL_TREE_NUMBERS 0 0)
list(GET OVREL_TREE_NUMBERS 0 OVREL_TREE_MAJOR)
list(GET OVREL_TREE_NUMBERS 1 OVREL_TREE_MINOR)
string(REGEX REPLACE "^0+([0-9])" "\\1" OVREL_TREE_MAJOR "${OVREL_TREE_MAJOR}")
string(REGEX REPLACE "^0+([0-9])" "\\1" OVREL_TREE_MINOR "${OVREL_TREE_MINOR}")
string(LENGTH "${OVREL_TREE_MAJOR}" major_digits)
string(LENGTH "${OVREL_TREE_MINOR}" minor_digits)
if(major_digits GREATER 6 OR minor_digits GREATER 3)
  message(FATAL_ERROR "the client version directory '${OVREL_TREE_NAME}' gives no priority of "
                      "the ovrel-config alternative: want a major version below 1000000 and a "
                      "minor version below 1000 (major * 1000 + minor)")
endif()
math(EXPR OVREL_ALTERNATIVE_PRIORITY "${OVREL_TREE_MAJOR} * 1000 + ${OVREL_TREE_MINOR}")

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
set(OVREL_PACKAGE_PARTS runtime tool development)
set(CPACK_COMPONENTS_ALL "")
foreach(part IN LISTS OVREL_PACKAGE_PARTS)
  string(TOUPPER ${part} PART)
  list(APPEND CPACK_COMPONENTS_ALL ${part} ${part}_debian)
  set(CPACK_COMPONENT_${PART}_GROUP ${part})
  set(CPACK_COMPONENT_${PART}_DEBIAN_GROUP ${part})
endforeach()
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ovrel developers <dev@ovrel.invalid>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${OVREL_PACKAGE_SOURCE})
# Strips the binaries and keeps their debug symbols, by build ID, in the
# -dbgsym packages. The post-build script finishes every package (see
# there) and packs it again, reproducibly.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/OvrelDbgsymRepack.cmake)
set(CPACK_OVREL_CHANGELOG ${OVREL_DEBIAN_BINARY_DIR}/changelog)
# The preinst of each package checks the package's own directories below
# the install root; the post-build script writes their list into it.
set(CPACK_OVREL_INSTALL_ROOT ${OVREL_INSTALL_ROOT})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack's own shlibs file: "<library> <n> <runtime package> (>= <version>)".
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Earlier releases: 1.0.0 shipped everything in one package, ovrel-config,
# which the tool and development packages conflict with and replace (dpkg
# removes it); 2.0.0 shipped the tool, its man page and completion in
# libovrelconfig2, from which the tool package takes the tool over while
# libovrelconfig2 stays for modules built against SONAME 2.
set(OVREL_PACKAGE_FIRST_RELEASE "ovrel-config (<< 2)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OVREL_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"${PROJECT_DESCRIPTION}
libovrelConfig gives the processes of the ovrel host security agent their
static facts, the machine identity, shared runtime registers and the
online settings pushed by the management server. This package holds
libovrelConfig and its utility library libzaqUtil (SONAME ${OVREL_SOVERSION}) in the
client version directory ${OVREL_CLIENT_VERSION_DIR} of the agent's tree,
and the tree's empty directories.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${OVREL_DEBIAN_BINARY_DIR}/runtime/preinst
  ${OVREL_DEBIAN_BINARY_DIR}/runtime/postinst
  ${OVREL_DEBIAN_BINARY_DIR}/runtime/postrm)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${OVREL_PACKAGE_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
# The tool's own libraries are in the runtime package, which it depends on
# by version; dpkg-shlibdeps finds them in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/platform/zaq)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${OVREL_PACKAGE_RUNTIME} (= ${OVREL_DEBIAN_VERSION})")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONFLICTS "${OVREL_PACKAGE_FIRST_RELEASE}")
set(CPACK_DEBIAN_TOOL_PACKAGE_REPLACES "${OVREL_PACKAGE_FIRST_RELEASE}, libovrelconfig2")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
"host tool of the ovrel agent tree ${OVREL_TREE_NAME}
ovrel-config shows and changes what libovrelConfig knows in the agent's
tree: the machine identity, the online settings, the version cache. It
lives in the client version directory ${OVREL_CLIENT_VERSION_DIR}, beside
the libraries it hosts, and is run by its path. Its manual is
ovrel-config-${OVREL_PACKAGE_TREE}(1), and ovrel-config(1) through the
alternatives system.")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
  ${OVREL_DEBIAN_BINARY_DIR}/tool/preinst
  ${OVREL_DEBIAN_BINARY_DIR}/tool/postinst
  ${OVREL_DEBIAN_BINARY_DIR}/tool/prerm)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${OVREL_PACKAGE_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_PROVIDES libovrelconfig-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_CONFLICTS "libovrelconfig-dev, ${OVREL_PACKAGE_FIRST_RELEASE}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_REPLACES "libovrelconfig-dev, ${OVREL_PACKAGE_FIRST_RELEASE}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${OVREL_PACKAGE_RUNTIME} (= ${OVREL_DEBIAN_VERSION}), libjsoncpp-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"${PROJECT_DESCRIPTION} (development files)
The headers of libovrelConfig and libzaqUtil, the links to build against
them, the CMake package ovrelConfig and the pkg-config file ovrelConfig.pc,
for agent modules and hosts built against the libraries of the client
version directory ${OVREL_CLIENT_VERSION_DIR}. One tree's development
package is installed at a time.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_CONTROL_EXTRA ${OVREL_DEBIAN_BINARY_DIR}/development/preinst)

# Control files and the files below /usr/share, configured with the paths
# of this build.
set(OVREL_DEBIAN_VERSION_DIR ${OVREL_INSTALL_ROOT}/${OVREL_CLIENT_VERSION_DIR})
string(REGEX REPLACE "^/" "" OVREL_LINTIAN_ROOT "${OVREL_INSTALL_ROOT}")
set(OVREL_MAN_PAGE ovrel-config-${OVREL_PACKAGE_TREE}.1.gz)
set(OVREL_COMPLETION ovrel-config-${OVREL_PACKAGE_TREE})
file(READ ${OVREL_DEBIAN_SOURCE_DIR}/tree-check.sh OVREL_TREE_CHECK)
configure_file(${OVREL_DEBIAN_SOURCE_DIR}/changelog.in ${OVREL_DEBIAN_BINARY_DIR}/changelog @ONLY)
foreach(part IN LISTS OVREL_PACKAGE_PARTS)
  configure_file(${OVREL_DEBIAN_SOURCE_DIR}/${part}.lintian-overrides.in
    ${OVREL_DEBIAN_BINARY_DIR}/${part}.lintian-overrides @ONLY)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/tools/ovrel-config/ovrel-config.1.in
  ${OVREL_DEBIAN_BINARY_DIR}/ovrel-config.1 @ONLY)
set(OVREL_SCRIPT_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
foreach(script runtime/postinst runtime/postrm tool/postinst tool/prerm)
  string(REPLACE "/" "." template ${script})
  configure_file(${OVREL_DEBIAN_SOURCE_DIR}/${template}.in ${OVREL_DEBIAN_BINARY_DIR}/${script} @ONLY
    FILE_PERMISSIONS ${OVREL_SCRIPT_PERMISSIONS})
endforeach()
# One preinst for every package that unpacks into the tree.
foreach(part IN LISTS OVREL_PACKAGE_PARTS)
  string(TOUPPER ${part} PART)
  set(OVREL_PACKAGE ${OVREL_PACKAGE_${PART}})
  configure_file(${OVREL_DEBIAN_SOURCE_DIR}/preinst.in ${OVREL_DEBIAN_BINARY_DIR}/${part}/preinst @ONLY
    FILE_PERMISSIONS ${OVREL_SCRIPT_PERMISSIONS})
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
ovrel_debian_gzip(${OVREL_DEBIAN_BINARY_DIR}/ovrel-config.1 ${OVREL_MAN_PAGE})
add_custom_target(ovrel_debian_files ALL DEPENDS
  ${OVREL_DEBIAN_BINARY_DIR}/changelog.Debian.gz ${OVREL_DEBIAN_BINARY_DIR}/${OVREL_MAN_PAGE})

foreach(part IN LISTS OVREL_PACKAGE_PARTS)
  string(TOUPPER ${part} PART)
  set(package ${OVREL_PACKAGE_${PART}})
  install(FILES ${OVREL_DEBIAN_SOURCE_DIR}/copyright ${OVREL_DEBIAN_BINARY_DIR}/changelog.Debian.gz
    DESTINATION /usr/share/doc/${package}
    COMPONENT ${part}_debian EXCLUDE_FROM_ALL)
  install(FILES ${OVREL_DEBIAN_BINARY_DIR}/${part}.lintian-overrides
    DESTINATION /usr/share/lintian/overrides RENAME ${package}
    COMPONENT ${part}_debian EXCLUDE_FROM_ALL)
endforeach()
if(TARGET ovrel-config)
  install(FILES ${OVREL_DEBIAN_BINARY_DIR}/${OVREL_MAN_PAGE}
    DESTINATION /usr/share/man/man1
    COMPONENT tool_debian EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/ovrel-config/ovrel-config.bash-completion
    DESTINATION /usr/share/bash-completion/completions RENAME ${OVREL_COMPLETION}
    COMPONENT tool_debian EXCLUDE_FROM_ALL)
endif()

include(CPack)
