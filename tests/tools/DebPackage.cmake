# Builds the Debian package with CPack, checks its control fields, unpacks
# it into a temporary root with dpkg-deb -x and runs the tool from there:
# show, then init-key, seal-uuid and show again, which must yield the UUID.
# Arguments: CPACK, BUILD_DIR, IMAGE, WORK_DIR, VERSION_DIR, PACKAGE_VERSION.
#
# The package is made with the build's CPack configuration, but from the
# install image (the build's install rules run into IMAGE) instead of the
# build tree: installing the build tree would first build its "preinstall"
# target and rewrite its install manifest, inside the build directory that
# the other tests are running from.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

include("${CMAKE_CURRENT_LIST_DIR}/RunChecked.cmake")

set(config "${WORK_DIR}/CPackConfig.cmake")
file(WRITE "${config}"
  "include(\"${BUILD_DIR}/CPackConfig.cmake\")\n"
  "set(CPACK_INSTALL_CMAKE_PROJECTS \"\")\n"
  "set(CPACK_INSTALLED_DIRECTORIES \"${IMAGE};\${CPACK_PACKAGING_INSTALL_PREFIX}\")\n")
run_checked("cpack" "${CPACK}" -G DEB --config "${config}" -B "${WORK_DIR}/out")
file(GLOB debs "${WORK_DIR}/out/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "want one package in ${WORK_DIR}/out, found '${debs}'")
endif()

run_checked("dpkg-deb -f" dpkg-deb -f "${debs}" Package Version)
if(NOT run_output MATCHES "Package: ovrel-config\nVersion: ${PACKAGE_VERSION}")
  message(FATAL_ERROR "control fields:\n${run_output}")
endif()
run_checked("dpkg-deb -f Depends" dpkg-deb -f "${debs}" Depends)
foreach(dependency libc6 libstdc\\+\\+6 libjsoncpp libssl)
  if(NOT run_output MATCHES "(^|, )${dependency}")
    message(FATAL_ERROR "Depends lacks ${dependency}: '${run_output}'")
  endif()
endforeach()

set(root "${WORK_DIR}/root")
run_checked("dpkg-deb -x" dpkg-deb -x "${debs}" "${root}")
set(tool "${root}/usr/local/ovrel/${VERSION_DIR}/ovrel-config")
if(NOT EXISTS "${tool}")
  message(FATAL_ERROR "the package does not hold ${tool}")
endif()

run_checked("show" "${tool}" show --json)
if(NOT run_output MATCHES "\"machine_uuid\" : null")
  message(FATAL_ERROR "show --json before sealing:\n${run_output}")
endif()
set(uuid "6B29FC40-CA47-1067-B31D-00DD010662DA")
run_checked("init-key" "${tool}" init-key)
run_checked("seal-uuid" "${tool}" seal-uuid "${uuid}" 7)
run_checked("show after sealing" "${tool}" show --json)
if(NOT run_output MATCHES "\"machine_uuid\" : \"${uuid}\"")
  message(FATAL_ERROR "show --json after sealing:\n${run_output}")
endif()
