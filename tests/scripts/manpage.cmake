# SPDX-License-Identifier: MIT
# The manual page renders without a single warning from man and groff and names the project's
# version. Skipped where man is not installed.
add_test(NAME man_page_renders_cleanly
  COMMAND ${CMAKE_COMMAND} -DPAGE=${CMAKE_SOURCE_DIR}/DaVozavev.1 -DVERSION=${PROJECT_VERSION}
    -P ${CMAKE_SOURCE_DIR}/tests/man/CheckManPage.cmake)
set_tests_properties(man_page_renders_cleanly PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED: man is not installed" TIMEOUT 60)
