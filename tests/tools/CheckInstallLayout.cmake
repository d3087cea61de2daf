# SPDX-License-Identifier: Apache-2.0
# Checks the installed tree below PREFIX: the agent's directories, the tool
# and libraries in the client version directory with their run paths, the
# headers, the CMake package and the pkg-config file.
# Arguments: PREFIX, VERSION_DIR, LIBDIR, INCLUDEDIR, LIB_RPATH, TOOL_RPATH,
# SOVERSION (the SONAME number).
set(failures "")
function(lacks text)
  set(failures "${failures}  ${text}\n" PARENT_SCOPE)
endfunction()
macro(expect_file path)
  if(NOT EXISTS "${path}")
    lacks("${path}")
  endif()
endmacro()

set(version "${PREFIX}/${VERSION_DIR}")
foreach(dir "${version}/conf" "${PREFIX}/globalcfg" "${PREFIX}/ovrel_update")
  if(NOT IS_DIRECTORY "${dir}")
    lacks("directory ${dir}")
  endif()
endforeach()

# Compares the run path of an ELF file (DT_RUNPATH, else DT_RPATH) with want.
function(expect_run_path file want)
  file(READ_ELF "${file}" RUNPATH runpath RPATH rpath CAPTURE_ERROR error)
  if(NOT runpath)
    set(runpath "${rpath}")
  endif()
  # READ_ELF answers the entries as a list.
  string(REPLACE ";" ":" runpath "${runpath}")
  if(error OR NOT runpath STREQUAL want)
    lacks("run path '${want}' of ${file}: found '${runpath}' ${error}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

foreach(lib ovrelConfig zaqUtil)
  expect_file("${version}/lib${lib}.so.${SOVERSION}")
  expect_file("${version}/lib${lib}.so")
  file(GLOB real "${version}/lib${lib}.so.${SOVERSION}.*.*")
  list(LENGTH real count)
  if(count EQUAL 1)
    expect_run_path("${real}" "${LIB_RPATH}")
  else()
    lacks("one versioned lib${lib}.so in ${version}: found '${real}'")
  endif()
endforeach()

set(tool "${version}/ovrel-config")
expect_file("${tool}")
if(EXISTS "${tool}")
  expect_run_path("${tool}" "${TOOL_RPATH}")
endif()
file(GLOB strays "${PREFIX}/bin" "${PREFIX}/${LIBDIR}/*.so*")
if(strays)
  lacks("nothing outside the version directory: found ${strays}")
endif()

foreach(header AtomicInt64.h Config.h ConfigPrivate.h CurrentVersionCache.h OnlineClientConf.h OnlineSettingList.h OnlineSettingsView.h
               OvrelExport.h Singleton.h zaq/AlgorithmUtil.h zaq/FileUtil.h
               zaq/Locks.h zaq/LogMessage.h zaq/ReadWriteLockUtil.h zaq/SleepUtil.h
               zaq/StringUtil.h zaq/ThreadAnnotations.h zaq/ToolUtil.h zaq/ZaqExport.h
               zaq/ZaqUtil.h)
  expect_file("${PREFIX}/${INCLUDEDIR}/ovrel/${header}")
endforeach()
foreach(file ovrelConfigConfig.cmake ovrelConfigConfigVersion.cmake ovrelConfigTargets.cmake)
  expect_file("${PREFIX}/${LIBDIR}/cmake/ovrelConfig/${file}")
endforeach()
expect_file("${PREFIX}/${LIBDIR}/pkgconfig/ovrelConfig.pc")

if(failures)
  message(FATAL_ERROR "install tree ${PREFIX} lacks:\n${failures}")
endif()
