# SPDX-License-Identifier: MIT
# cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<dir> -P CheckDebianChangelog.cmake: converts a fixture
# (characters that CMake lists treat specially, headings, continued items, leap day and year end)
# and the project's own CHANGELOG.md, and checks the results line for line and, where dpkg is
# installed, with Debian's own parser, which lintian uses too.
set(converter ${SOURCE_DIR}/cmake/DebianChangelog.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(convert in out version)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1700000000
      ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DPACKAGE=davozavev -DVERSION=${version}
      "-DMAINTAINER=A Maintainer <a@example.org>" -P ${converter}
    RESULT_VARIABLE result ERROR_VARIABLE err TIMEOUT 30)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "converting ${in} failed (${result}): ${err}")
  endif()
endfunction()

convert(${SOURCE_DIR}/tests/packaging/changelog-fixture.md ${WORK_DIR}/fixture 1.0.0)
file(READ ${WORK_DIR}/fixture got)
# The unreleased entry of a version already released gets "+unreleased" and SOURCE_DATE_EPOCH's
# date; released ones their own, with the right weekday.
set(expected "davozavev (1.0.0+unreleased) UNRELEASED; urgency=medium

  [ Group ]
  * An item with a semicolon; [an unbalanced bracket and a back\\slash
    going on on a second line.

 -- A Maintainer <a@example.org>  Tue, 14 Nov 2023 22:13:20 +0000

davozavev (1.0.0) unstable; urgency=medium

  The first release.

  * One item.

 -- A Maintainer <a@example.org>  Thu, 29 Feb 2024 00:00:00 +0000

davozavev (0.9.0) unstable; urgency=medium

  * Before it.

 -- A Maintainer <a@example.org>  Sun, 31 Dec 2023 00:00:00 +0000
")
if(NOT got STREQUAL expected)
  message(FATAL_ERROR "fixture converted to:\n${got}\nexpected:\n${expected}")
endif()

# A version not yet released names the unreleased entry itself.
convert(${SOURCE_DIR}/tests/packaging/changelog-fixture.md ${WORK_DIR}/next 1.1.0)
file(READ ${WORK_DIR}/next next)
string(FIND "${next}" "davozavev (1.1.0) UNRELEASED; urgency=medium\n" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "unreleased entry of 1.1.0:\n${next}")
endif()

# A heading that is neither form is refused, not silently merged into the entry above it.
file(WRITE ${WORK_DIR}/bad.md "## 1.0.0 (2024-02-29)\n\n- One.\n\n## Version 2\n\n- Two.\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DIN=${WORK_DIR}/bad.md -DOUT=${WORK_DIR}/bad
    -DPACKAGE=davozavev -DVERSION=1.0.0 -DMAINTAINER=x -P ${converter}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
if(result EQUAL 0)
  message(FATAL_ERROR "a heading \"## Version 2\" was accepted")
endif()

# The project's own changelog converts, and Debian's parser reads every entry of both.
file(STRINGS ${SOURCE_DIR}/CMakeLists.txt project_line REGEX "^project\\(DaVozavev VERSION ")
string(REGEX MATCH "VERSION ([0-9.]+)" _ "${project_line}")
set(project_version ${CMAKE_MATCH_1})
convert(${SOURCE_DIR}/CHANGELOG.md ${WORK_DIR}/project ${project_version})
find_program(PARSECHANGELOG dpkg-parsechangelog)
if(PARSECHANGELOG)
  foreach(file fixture project)
    execute_process(COMMAND ${PARSECHANGELOG} -l ${WORK_DIR}/${file} --format rfc822 --all
      RESULT_VARIABLE result OUTPUT_VARIABLE parsed ERROR_VARIABLE err TIMEOUT 30)
    if(NOT result EQUAL 0 OR NOT err STREQUAL "")
      message(FATAL_ERROR "dpkg-parsechangelog on the converted ${file} (${result}):\n${err}")
    endif()
  endforeach()
  # The project's changelog begins with the version being built, released or not.
  string(REGEX MATCHALL "\nVersion: [^\n]+" versions "\n${parsed}")
  string(REPLACE "\nVersion: " "" versions "${versions}")
  list(GET versions 0 newest)
  if(NOT newest MATCHES "^${project_version}(\\+unreleased)?$")
    message(FATAL_ERROR "versions of the converted CHANGELOG.md: ${versions}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
