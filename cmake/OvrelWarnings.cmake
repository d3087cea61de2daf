# SPDX-License-Identifier: Apache-2.0
# ovrel_set_warnings(<target>): the project's warning set, errors when
# OVREL_WERROR is on (the test build turns it on).
function(ovrel_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough -Wconversion)
  # clang checks the lock annotations of zaq/ThreadAnnotations.h.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta)
  endif()
  if(OVREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
