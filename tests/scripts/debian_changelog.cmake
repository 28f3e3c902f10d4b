# SPDX-License-Identifier: MIT
# CHANGELOG.md goes into the package in the form Debian reads a changelog in.
add_test(NAME changelog_in_debian_form
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/changelog-check
    -P ${CMAKE_SOURCE_DIR}/tests/packaging/CheckDebianChangelog.cmake)
set_tests_properties(changelog_in_debian_form PROPERTIES TIMEOUT 60)
