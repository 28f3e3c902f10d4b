# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=<tree> -DWORK_DIR=<dir> -P CheckInstall.cmake: installs the tree into a fresh
# prefix and fails unless exactly the program and its manual page arrive, in their places, and
# the program runs from there.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${out}${err}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${WORK_DIR} ${WORK_DIR}/*)
list(SORT installed)
# With the outbox (OUTBOX set), its systemd user units and their wants link come along.
set(units "")
if(OUTBOX)
  set(units lib/systemd/user/davozavev-outbox.service lib/systemd/user/davozavev-outbox.timer
    lib/systemd/user/timers.target.wants/davozavev-outbox.timer)
endif()
set(expected bin/DaVozavev ${units} share/man/man1/DaVozavev.1.gz)
if(NOT installed STREQUAL expected)
  set(expected bin/DaVozavev ${units} share/man/man1/DaVozavev.1)
endif()
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: the program and its manual page only")
endif()
# Without arguments the installed program runs, does nothing and says nothing.
execute_process(COMMAND ${WORK_DIR}/bin/DaVozavev
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
if(NOT result EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "installed program without arguments: ${result}\n${out}${err}")
endif()
if(OUTBOX)
  set(link ${WORK_DIR}/lib/systemd/user/timers.target.wants/davozavev-outbox.timer)
  file(READ_SYMLINK ${link} target)
  if(NOT IS_SYMLINK ${link} OR NOT target STREQUAL "../davozavev-outbox.timer")
    message(FATAL_ERROR "the timer's wants link is not a link to ../davozavev-outbox.timer")
  endif()
  file(READ ${WORK_DIR}/lib/systemd/user/davozavev-outbox.service service)
  if(NOT service MATCHES "\nExecStart=DaVozavev --send-outbox\n")
    message(FATAL_ERROR "the service does not run the timer's entry:\n${service}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
