# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into PREFIX (emptied first): the image that the
# tool tests copy their trees from and the consumer tests build against.
# The example agent host (component "example", which a plain install leaves
# out) joins it, for the tests of the live settings.
# Arguments: BUILD_DIR, PREFIX.
include("${CMAKE_CURRENT_LIST_DIR}/RunChecked.cmake")
file(REMOVE_RECURSE "${PREFIX}")
run_checked("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}")
run_checked("cmake --install --component example"
  "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --component example)
