# SPDX-License-Identifier: Apache-2.0
# Builds the two hosts of consumer/ (host.cpp, interface_host.cpp) against
# the tree installed in PREFIX, through the CMake package (MODE cmake) or the
# pkg-config file (MODE pkgconfig), and runs them: interface_host links only
# when the libraries export every name of the interface it spells out.
# Arguments: MODE, PREFIX, PKGCONFIG_DIR, SOURCE_DIR, WORK_DIR, CXX, CXX_FLAGS,
# LINKER_FLAGS.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

include("${CMAKE_CURRENT_LIST_DIR}/RunChecked.cmake")

if(MODE STREQUAL "cmake")
  run_checked("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}"
    "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
  run_checked("build" "${CMAKE_COMMAND}" --build "${WORK_DIR}")
elseif(MODE STREQUAL "pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${PKGCONFIG_DIR}")
  run_checked("pkg-config" pkg-config --cflags --libs ovrelConfig)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
  # The flags alone must let the host start: no run path of our own.
  run_checked("compile host.cpp" "${CXX}" -std=c++17 ${extra} "${SOURCE_DIR}/host.cpp" ${flags}
    -o "${WORK_DIR}/consumer_host")
  run_checked("compile interface_host.cpp" "${CXX}" -std=c++17 ${extra}
    "${SOURCE_DIR}/interface_host.cpp" ${flags} -o "${WORK_DIR}/interface_host")
else()
  message(FATAL_ERROR "MODE must be cmake or pkgconfig")
endif()

run_checked("the host" "${WORK_DIR}/consumer_host")
if(NOT run_output STREQUAL "ovrel_00_00 1024")
  message(FATAL_ERROR "the host printed '${run_output}', want 'ovrel_00_00 1024'")
endif()

# Its scratch directory holds the global configuration directory it writes.
file(MAKE_DIRECTORY "${WORK_DIR}/scratch")
run_checked("the interface host" "${WORK_DIR}/interface_host" "${WORK_DIR}/scratch")
if(NOT run_output STREQUAL "every exported name used: ip 198.51.100.3")
  message(FATAL_ERROR "the interface host printed '${run_output}'")
endif()
