# SPDX-License-Identifier: MIT
# cmake --install puts the program, its manual page and its documents in place, and nothing else;
# with --strip the program is stripped.
add_test(NAME install_program_and_manual_page
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-check -DOUTBOX=${DAVOZAVEV_OUTBOX}
    -P ${CMAKE_SOURCE_DIR}/tests/install/CheckInstall.cmake)
set_tests_properties(install_program_and_manual_page PROPERTIES TIMEOUT 60)
