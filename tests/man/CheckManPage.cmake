# SPDX-License-Identifier: MIT
# cmake -DPAGE=<file> -DVERSION=<x.y.z> -P CheckManPage.cmake: renders the page as a user would
# see it and fails on anything man or groff writes to stderr (warnings included), and on a page
# that names another version than the project's. Without man it only says so, and
# the test counts as skipped.
file(STRINGS ${PAGE} th REGEX "^\\.TH ")
if(NOT th MATCHES "\"DaVozavev ${VERSION}\"")
  message(FATAL_ERROR "the page's title line names another version than ${VERSION}: ${th}")
endif()
find_program(MAN man)
if(NOT MAN)
  message("SKIPPED: man is not installed")
  return()
endif()
set(ENV{LC_ALL} C.UTF-8)
set(ENV{MANROFFSEQ} "")
set(ENV{MANWIDTH} 80)
execute_process(COMMAND ${MAN} --warnings -l ${PAGE}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "man --warnings -l ${PAGE} (exit ${result}):\n${err}")
endif()
foreach(section "NAME" "SYNOPSIS" "EXIT STATUS" "ENVIRONMENT" "BUILD-TIME CONFIGURATION" "SECURITY")
  string(FIND "${out}" "\n${section}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "section ${section} missing from the rendered page")
  endif()
endforeach()
