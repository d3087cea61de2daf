# SPDX-License-Identifier: Apache-2.0
# Builds the project with another client version directory, installs it and
# checks that everything follows: the tree, the run paths, no trace of the
# default directory in any installed binary, and a tool that finds and
# reads the same files as the library it loads.
# Arguments: SOURCE_DIR, WORK_DIR, VERSION_DIR, DEFAULT_VERSION_DIR,
# INSTALL_ROOT, CXX, LIBDIR, INCLUDEDIR, SOVERSION, CHECK_LAYOUT.
include("${CMAKE_CURRENT_LIST_DIR}/RunChecked.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")
set(prefix "${WORK_DIR}/prefix")

run_checked("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}"
  "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_BUILD_TYPE=Debug
  -DOVREL_BUILD_TESTS=OFF -DOVREL_BUILD_BENCH=OFF -DOVREL_BUILD_FUZZERS=OFF
  "-DOVREL_CLIENT_VERSION_DIR=${VERSION_DIR}")
run_checked("build" "${CMAKE_COMMAND}" --build "${build}" --parallel 2
  --target ovrelConfig zaqUtil ovrel-config)
run_checked("install" "${CMAKE_COMMAND}" --install "${build}" --prefix "${prefix}")

set(rpath "$ORIGIN:${INSTALL_ROOT}/${VERSION_DIR}")
run_checked("layout check" "${CMAKE_COMMAND}" "-DPREFIX=${prefix}"
  "-DVERSION_DIR=${VERSION_DIR}" "-DLIBDIR=${LIBDIR}" "-DINCLUDEDIR=${INCLUDEDIR}"
  "-DLIB_RPATH=${rpath}" "-DTOOL_RPATH=${rpath}" "-DSOVERSION=${SOVERSION}"
  -P "${CHECK_LAYOUT}")

set(version "${prefix}/${VERSION_DIR}")
file(GLOB binaries "${version}/ovrel-config" "${version}/lib*.so.*.*.*")
foreach(binary ${binaries})
  file(STRINGS "${binary}" stale REGEX "${DEFAULT_VERSION_DIR}")
  if(stale)
    message(FATAL_ERROR "${binary} still names ${DEFAULT_VERSION_DIR}: ${stale}")
  endif()
endforeach()

# The tool writes through the library and reads back through it (seal-uuid
# fails when the library does not read the UUID back); each file must be
# where the layout puts it.
set(tool "${version}/ovrel-config")
run_checked("init-key" "${tool}" init-key)
# The UUID comes from a file: a command line is visible to every user.
file(WRITE "${WORK_DIR}/uuid.txt" "UUID-13-12\n")
run_checked("seal-uuid" "${tool}" seal-uuid --from-file "${WORK_DIR}/uuid.txt" 7)
run_checked("set-identity-ip" "${tool}" set-identity-ip 192.0.2.12)
run_checked("cache-execve-symbol" "${tool}" cache-execve-symbol symbol_13_12)
run_checked("show" "${tool}" show --json)
string(JSON uuid GET "${run_output}" machine_uuid)
string(JSON ip GET "${run_output}" identity_ip)
string(JSON symbol GET "${run_output}" do_execve_symbol)
if(NOT uuid STREQUAL "UUID-13-12" OR NOT ip STREQUAL "192.0.2.12" OR
   NOT symbol STREQUAL "symbol_13_12")
  message(FATAL_ERROR "show reports '${uuid}' '${ip}' '${symbol}':\n${run_output}")
endif()
foreach(file "${prefix}/globalcfg/ui_ud" "${prefix}/globalcfg/ui_ud.key"
             "${prefix}/globalcfg/identify_ip" "${version}/conf/info_cache.json")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "no ${file}")
  endif()
endforeach()
