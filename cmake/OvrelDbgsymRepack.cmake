# SPDX-License-Identifier: Apache-2.0
# CPack post-build script: finishes every package CPack made and packs it
# again with dpkg-deb, so that two builds of the same sources give the same
# bytes wherever they ran:
#   - every file's time is clamped to SOURCE_DATE_EPOCH, the time of the
#     newest changelog entry, and dpkg-deb writes the archive members in
#     sorted order, owned by root;
#   - the binaries lose their .comment section (compiler identification,
#     which CPack's --strip-unneeded keeps);
#   - a -dbgsym package gets its .debug files compressed (zlib, as Debian's
#     dh_strip does) and mode 0644, its md5sums relative (CPack lists them
#     with the absolute staging path) and /usr/share/doc/<dbgsym> linked to
#     its binary package's documentation (as Debian's own -dbgsym packages
#     do, beside their Depends on the same version);
#   - a package's preinst gets the list of the package's directories from
#     the install root on (parents first), which it checks before dpkg
#     unpacks anything;
#   - DEBIAN/md5sums is written anew from the files;
#   - every mode is set, whatever the umask of the build: directories 0755,
#     files 0755 when their owner may execute them (programs, maintainer
#     scripts) and 0644 otherwise. The umask decides only the group's and
#     others' bits, never the owner's, so the owner's execute bit is the
#     file's role. Nothing packaged is meant to be tighter: the one
#     root-only directory, globalcfg, is state that the runtime package's
#     postinst makes.
execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_OVREL_CHANGELOG}" -STimestamp
  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}/..")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(name MATCHES "^([^_]+)-dbgsym_.*\\.ddeb$")
    set(binary_package "${CMAKE_MATCH_1}")
    file(GLOB_RECURSE debug_files "${tree}/usr/lib/debug/*.debug")
    foreach(file IN LISTS debug_files)
      execute_process(COMMAND objcopy --compress-debug-sections=zlib "${file}"
        COMMAND_ERROR_IS_FATAL ANY)
      file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${binary_package}" "${tree}/usr/share/doc/${binary_package}-dbgsym" SYMBOLIC)
  else()
    file(GLOB_RECURSE files LIST_DIRECTORIES false "${tree}/*")
    foreach(file IN LISTS files)
      if(NOT IS_SYMLINK "${file}" AND NOT file MATCHES "/DEBIAN/")
        execute_process(COMMAND file --brief "${file}" OUTPUT_VARIABLE kind)
        if(kind MATCHES "^ELF")
          execute_process(COMMAND objcopy --remove-section=.comment "${file}"
            COMMAND_ERROR_IS_FATAL ANY)
        endif()
      endif()
    endforeach()
  endif()
  if(EXISTS "${tree}/DEBIAN/preinst")
    set(root "${CPACK_OVREL_INSTALL_ROOT}")
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}${root}/*")
    set(dirs "")
    if(IS_DIRECTORY "${tree}${root}")
      set(dirs "${root}")
    endif()
    foreach(entry IN LISTS entries)
      if(IS_DIRECTORY "${tree}/${entry}" AND NOT IS_SYMLINK "${tree}/${entry}")
        list(APPEND dirs "/${entry}")
      endif()
    endforeach()
    list(SORT dirs)
    list(JOIN dirs "\n" dirs)
    file(READ "${tree}/DEBIAN/preinst" preinst)
    string(FIND "${preinst}" "%OVREL_PACKAGE_DIRECTORIES%" at)
    if(at EQUAL -1 OR dirs STREQUAL "")
      message(FATAL_ERROR "${name}: no list of directories to write into its preinst "
                          "(want a line %OVREL_PACKAGE_DIRECTORIES% and a directory below ${root})")
    endif()
    string(REPLACE "%OVREL_PACKAGE_DIRECTORIES%" "${dirs}" preinst "${preinst}")
    file(WRITE "${tree}/DEBIAN/preinst" "${preinst}")
  endif()
  # md5sums of the regular files, by path below the root, sorted.
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    if(NOT file MATCHES "^DEBIAN/" AND NOT IS_SYMLINK "${tree}/${file}")
      file(MD5 "${tree}/${file}" sum)
      string(APPEND sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  execute_process(COMMAND find "${tree}"
      -type d -exec chmod 0755 {} +
      -o -type f -perm -u+x -exec chmod 0755 {} +
      -o -type f -exec chmod 0644 {} +
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
