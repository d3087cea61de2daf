# SPDX-License-Identifier: Apache-2.0
# The exports of both libraries, derived from every header of their sources
# that carries the library's export macro (OVREL_API, ZAQ_API): every class
# and free function declared with it is exported by pattern (a class with
# all its members, its type information and virtual table, and the type
# information of the CSingleton<> base it names; a function with all its
# overloads), wherever its header lives. A header that marks a declaration
# must also be installed (OVREL_PUBLIC_HEADERS below; for libzaqUtil,
# platform/zaq/include/zaq/), so that a host can call what is exported: the
# configure step fails otherwise. The version scripts
# (src/ovrelConfig.map.in, platform/zaq/zaqUtil.map.in) are configured with
# the result, so a declaration added to a header is exported without
# another list to keep.
#
# Version nodes: release <major>.0 puts every symbol into OVREL_<major>.
# A later minor release <major>.<m> keeps each symbol of the ABI baseline
# (abi/<library>.abi, the previous release) in the node it had there, and
# puts everything new into OVREL_<major>.<m>, which inherits the previous
# node. Hosts linked against an older minor release thus need only its
# nodes.
#
# The file also runs in script mode (cmake -P, for the package checks):
#   -DOVREL_EXPORTS_MACRO=<macro> -DOVREL_EXPORTS_NODE=<node prefix>
#   -DOVREL_EXPORTS_VERSION=<major.minor> -DOVREL_EXPORTS_BASELINE=<.abi or "">
#   -DOVREL_EXPORTS_HEADERS=<h1;h2...> -DOVREL_EXPORTS_OUTPUT=<file>
# writes a complete version script.

# The public headers of libovrelConfig, installed flat below
# <prefix>/include/ovrel: the facade's and the rest of include/, and the
# store's beside the facade's.
set(OVREL_PUBLIC_HEADERS
  include/AtomicInt64.h
  include/Config.h
  include/CurrentVersionCache.h
  include/OnlineClientConf.h
  include/OnlineSettingList.h
  include/OnlineSettingsView.h
  include/OvrelExport.h
  include/Singleton.h
  src/config/ConfigPrivate.h)

# ovrel_export_patterns(<out var> <macro> <header>...): the version-script
# lines of every declaration marked <macro>.
# <out var>_HEADERS: the headers among them that mark a declaration.
function(ovrel_export_patterns out macro)
  set(lines "")
  set(functions "")
  set(marked "")
  foreach(header IN LISTS ARGN)
    # One element per line of interest; a line's ';' ends the element.
    file(STRINGS "${header}" text
      REGEX "^ *namespace [A-Za-z_:]+ {|^} +// namespace|${macro}")
    set(namespaces "")
    foreach(line IN LISTS text)
      if(line MATCHES "^ *namespace ([A-Za-z_:]+) {$")
        list(APPEND namespaces "${CMAKE_MATCH_1}")
        continue()
      elseif(line MATCHES "^} +// namespace")
        list(POP_BACK namespaces)
        continue()
      endif()
      list(JOIN namespaces "::" scope)
      if(scope)
        string(APPEND scope "::")
      endif()
      if(line MATCHES "^(class|struct) .*${macro} ([A-Za-z_][A-Za-z0-9_]*)( |$)")
        list(APPEND marked "${header}")
        set(name "${scope}${CMAKE_MATCH_2}")
        string(APPEND lines "      ${name}::*;\n")
        foreach(what "typeinfo for" "typeinfo name for" "vtable for")
          string(APPEND lines "      \"${what} ${name}\";\n")
        endforeach()
        if(line MATCHES ": public CSingleton<")
          foreach(what "typeinfo for" "typeinfo name for" "vtable for")
            string(APPEND lines "      \"${what} CSingleton<${name}>\";\n")
          endforeach()
        endif()
      elseif(line MATCHES "^(\\[\\[[a-z_]+\\]\\] )?${macro} [^(]* \\**&?([A-Za-z_][A-Za-z0-9_]*)\\(")
        # A function with every overload: its mangled name's prefix (a
        # demangled pattern cannot hold the "(" that ends the name); B is an
        # ABI tag, as in [abi:cxx11].
        list(APPEND marked "${header}")
        set(mangled "")
        foreach(part IN LISTS namespaces CMAKE_MATCH_2)
          string(REPLACE "::" ";" part "${part}")
          foreach(piece IN LISTS part)
            string(LENGTH "${piece}" length)
            string(APPEND mangled "${length}${piece}")
          endforeach()
        endforeach()
        if(namespaces)
          string(APPEND functions "    _ZN${mangled}[BE]*;\n")
        else()
          string(APPEND functions "    _Z${mangled}*;\n")
        endif()
      endif()
    endforeach()
  endforeach()
  # Every module shares the CSingleton<> statics of the library's classes.
  string(APPEND lines "      CSingleton*;\n")
  set(${out} "    extern \"C++\" {\n${lines}    };\n${functions}" PARENT_SCOPE)
  list(REMOVE_DUPLICATES marked)
  set(${out}_HEADERS "${marked}" PARENT_SCOPE)
endfunction()

# ovrel_version_script(<out var> <macro> <node prefix> <major.minor>
#                      <baseline .abi or ""> <header>...)
# <out var>_HEADERS: the headers that mark a declaration.
function(ovrel_version_script out macro prefix version baseline)
  ovrel_export_patterns(patterns ${macro} ${ARGN})
  set(${out}_HEADERS "${patterns_HEADERS}" PARENT_SCOPE)
  string(REPLACE "." ";" parts "${version}")
  list(GET parts 0 major)
  list(GET parts 1 minor)
  set(script "")
  set(previous "")
  if(minor GREATER 0)
    if(NOT EXISTS "${baseline}")
      message(FATAL_ERROR "minor release ${version} needs the ABI baseline of the previous "
                          "release for its version nodes: ${baseline} is missing")
    endif()
    file(STRINGS "${baseline}" symbols REGEX "<elf-symbol name='[^']+' [^>]*version='${prefix}_${major}[.0-9]*'")
    foreach(node_minor RANGE 0 ${minor})
      if(node_minor EQUAL minor)
        break()
      endif()
      set(node "${prefix}_${major}")
      if(node_minor GREATER 0)
        string(APPEND node ".${node_minor}")
      endif()
      set(names "")
      foreach(symbol IN LISTS symbols)
        if(symbol MATCHES "<elf-symbol name='([^']+)' [^>]*version='${node}'")
          string(APPEND names "    ${CMAKE_MATCH_1};\n")
        endif()
      endforeach()
      if(names)
        set(names "  global:\n${names}")
      endif()
      string(APPEND script "${node} {\n${names}}${previous};\n\n")
      set(previous " ${node}")
    endforeach()
  endif()
  set(node "${prefix}_${major}")
  if(minor GREATER 0)
    string(APPEND node ".${minor}")
  endif()
  string(APPEND script "${node} {\n  global:\n${patterns}"
                       "  local:\n    *;\n}${previous};\n")
  set(${out} "${script}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  ovrel_version_script(script "${OVREL_EXPORTS_MACRO}" "${OVREL_EXPORTS_NODE}"
    "${OVREL_EXPORTS_VERSION}" "${OVREL_EXPORTS_BASELINE}" ${OVREL_EXPORTS_HEADERS})
  file(WRITE "${OVREL_EXPORTS_OUTPUT}" "${script}")
  return()
endif()

# Every header of either library's sources: the derivation reads them all.
file(GLOB_RECURSE OVREL_CONFIG_SOURCE_HEADERS LIST_DIRECTORIES false CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/*.h ${PROJECT_SOURCE_DIR}/src/*.h)
file(GLOB_RECURSE OVREL_ZAQ_SOURCE_HEADERS LIST_DIRECTORIES false CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/platform/zaq/include/*.h ${PROJECT_SOURCE_DIR}/platform/zaq/seam/*.h
  ${PROJECT_SOURCE_DIR}/platform/zaq/src/*.h)
list(SORT OVREL_CONFIG_SOURCE_HEADERS)
list(SORT OVREL_ZAQ_SOURCE_HEADERS)
# A header that changes reconfigures, and so re-derives the exports.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${OVREL_CONFIG_SOURCE_HEADERS} ${OVREL_ZAQ_SOURCE_HEADERS})
ovrel_version_script(OVREL_CONFIG_VERSION_SCRIPT OVREL_API OVREL
  ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  ${PROJECT_SOURCE_DIR}/abi/libovrelConfig.abi ${OVREL_CONFIG_SOURCE_HEADERS})
ovrel_version_script(OVREL_ZAQ_VERSION_SCRIPT ZAQ_API OVREL
  ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  ${PROJECT_SOURCE_DIR}/abi/libzaqUtil.abi ${OVREL_ZAQ_SOURCE_HEADERS})

# What is exported is installed: a marked header outside the installed
# ones would export names that no host can declare.
list(TRANSFORM OVREL_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/
  OUTPUT_VARIABLE OVREL_CONFIG_HEADER_PATHS)
set(OVREL_UNINSTALLED_EXPORT_HEADERS "")
foreach(header IN LISTS OVREL_CONFIG_VERSION_SCRIPT_HEADERS)
  if(NOT header IN_LIST OVREL_CONFIG_HEADER_PATHS)
    list(APPEND OVREL_UNINSTALLED_EXPORT_HEADERS "${header}")
  endif()
endforeach()
foreach(header IN LISTS OVREL_ZAQ_VERSION_SCRIPT_HEADERS)
  cmake_path(GET header PARENT_PATH directory)
  if(NOT directory STREQUAL "${PROJECT_SOURCE_DIR}/platform/zaq/include/zaq")
    list(APPEND OVREL_UNINSTALLED_EXPORT_HEADERS "${header}")
  endif()
endforeach()
if(OVREL_UNINSTALLED_EXPORT_HEADERS)
  list(JOIN OVREL_UNINSTALLED_EXPORT_HEADERS "\n  " uninstalled)
  message(FATAL_ERROR "these headers declare exported names but are not installed: install "
                      "each (OVREL_PUBLIC_HEADERS in cmake/OvrelExports.cmake, or "
                      "platform/zaq/include/zaq/), or drop its export macro:\n  ${uninstalled}")
endif()
