# SPDX-License-Identifier: MIT
# End-to-end submission against a real mail server (aiosmtpd) on 127.0.0.1:465 inside a private
# network namespace. The shipped program is built for the maker's host, so the test uses a second
# build of it, the same code linked with settings whose only difference is the SMTP host 127.0.0.1.
function(davozavev_add_e2e_program)
  set(DAVOZAVEV_SMTP_HOST "127.0.0.1")
  # The test servers speak TLS 1.0, 1.2 or whatever their library's defaults allow, with
  # self-signed certificates: the default TLS settings, whatever this tree is configured with
  # (the other settings have tests of their own).
  set(DAVOZAVEV_TLS_VERSIONS "1.0+")
  set(DAVOZAVEV_VERIFY_SERVER OFF)
  davozavev_build_settings(e2e settings)
  add_executable(DaVozavev_e2e ${settings})
  target_link_libraries(DaVozavev_e2e PRIVATE davozavev_main report_code)
endfunction()
davozavev_add_e2e_program()
# The same for a build that submits on port 587 with STARTTLS required.
function(davozavev_add_e2e_starttls_program)
  set(DAVOZAVEV_SMTP_HOST "127.0.0.1")
  set(DAVOZAVEV_SUBMISSION "starttls")
  davozavev_build_settings(e2e-starttls settings)
  add_executable(DaVozavev_e2e_starttls ${settings})
  target_link_libraries(DaVozavev_e2e_starttls PRIVATE davozavev_main report_code)
endfunction()
davozavev_add_e2e_starttls_program()

find_program(DAVOZAVEV_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME e2e_aiosmtpd
  COMMAND ${DAVOZAVEV_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py
    $<TARGET_FILE:DaVozavev_e2e>
    --account ${DAVOZAVEV_ACCOUNT} --support ${DAVOZAVEV_SUPPORT_ADDRESS}
    --password ${DAVOZAVEV_PASSWORD})
# Seven cases, each run bounded by the program's own limits (1 s wait, 10 s connect, 10 s read).
# Together they take half a minute: a parallel ctest starts them early (COST, as for the
# trickling server below), beside the short unit tests, rather than last and alone.
set_tests_properties(e2e_aiosmtpd PROPERTIES TIMEOUT 180 COST 30)
# The STARTTLS build: delivered through a server that requires STARTTLS on 587; a server that
# does not offer it gets no login.
add_test(NAME e2e_starttls
  COMMAND ${DAVOZAVEV_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py
    $<TARGET_FILE:DaVozavev_e2e_starttls> starttls starttls-not-offered
    --account ${DAVOZAVEV_ACCOUNT} --support ${DAVOZAVEV_SUPPORT_ADDRESS}
    --password ${DAVOZAVEV_PASSWORD})
set_tests_properties(e2e_starttls PROPERTIES TIMEOUT 120 COST 10)
# The program against a server that trickles its TLS handshake: it gives up at its session bound,
# about a minute after the start. A test of its own, so that it runs beside the others; its cost
# makes a parallel ctest start it first (a fresh tree has no timings of earlier runs), where it
# would otherwise come last and run its minute alone.
add_test(NAME e2e_trickling_server
  COMMAND ${DAVOZAVEV_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py
    $<TARGET_FILE:DaVozavev_e2e> trickling-server)
set_tests_properties(e2e_trickling_server PROPERTIES TIMEOUT 150 COST 60)
