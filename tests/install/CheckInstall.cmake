# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=<tree> -DWORK_DIR=<dir> -P CheckInstall.cmake: installs the tree into a fresh
# prefix and fails unless exactly the program, its manual page, copyright and changelog (and the
# outbox timer's user units, when the outbox is built) arrive, in
# their places, and the program runs from there; installed again with --strip, the program must
# have lost its symbols, debug information and .comment, and still run.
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
set(expected bin/DaVozavev ${units} share/doc/davozavev/changelog.gz
  share/doc/davozavev/copyright share/man/man1/DaVozavev.1.gz)
if(NOT installed STREQUAL expected)
  # Where gzip is missing the compressed files go in as they are.
  list(TRANSFORM expected REPLACE "\\.gz$" "")
endif()
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: the program, its manual page, "
    "its copyright and changelog (and the outbox timer) only")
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

# Installed with --strip, the program keeps no symbols, no debug information and no compiler
# version notes, as a Debian package's programs (readelf lists the sections that are left).
find_program(READELF readelf)
if(READELF)
  file(REMOVE_RECURSE ${WORK_DIR})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR} --strip
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install --strip failed (${result}):\n${out}${err}")
  endif()
  execute_process(COMMAND ${READELF} -S -W ${WORK_DIR}/bin/DaVozavev
    RESULT_VARIABLE result OUTPUT_VARIABLE sections ERROR_VARIABLE err TIMEOUT 20)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf -S on the stripped program failed (${result}): ${err}")
  endif()
  foreach(section .symtab .debug_info .comment)
    string(FIND "${sections}" " ${section} " at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "cmake --install --strip left ${section} in the program:\n${sections}")
    endif()
  endforeach()
  execute_process(COMMAND ${WORK_DIR}/bin/DaVozavev
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(NOT result EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "stripped program without arguments: ${result}\n${out}${err}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
