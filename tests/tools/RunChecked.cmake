# SPDX-License-Identifier: Apache-2.0
# run_checked(<what> <command>...): runs the command; stops the script with
# its output when it fails, else leaves its stripped stdout in run_output.
function(run_checked what)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  string(STRIP "${out}" out)
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
