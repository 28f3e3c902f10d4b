# SPDX-License-Identifier: MIT
# Builds of the submission with non-default TLS settings, for the tests that run them against
# servers of each kind (tests/report/TlsBuildOptionsTest.cpp): TLS 1.2 and later, with and without
# checking the server, and TLS 1.0 alone (what the mailer offered before TLS 1.0 to 1.3 became the
# default). They link the program's code of this build tree with a settings object of their own.
# In these builds, and only in these, the environment variable DAVOZAVEV_TEST_ROOT_CERT names a CA
# file trusted besides the system's store.
add_library(davozavev_mailsendto_main OBJECT ${CMAKE_SOURCE_DIR}/tests/report/variants/MailSendToMain.cpp)
target_link_libraries(davozavev_mailsendto_main PRIVATE report_code)
function(davozavev_add_tls_build name versions verify)
  set(DAVOZAVEV_TLS_VERSIONS "${versions}")
  set(DAVOZAVEV_VERIFY_SERVER ${verify})
  set(DAVOZAVEV_TEST_ROOT_CERT_VARIABLE DAVOZAVEV_TEST_ROOT_CERT)
  davozavev_build_settings(${name} settings)
  add_executable(${name} ${settings})
  target_link_libraries(${name} PRIVATE davozavev_mailsendto_main report_code)
endfunction()

davozavev_add_tls_build(DaVozavev_tls12 "1.2+" OFF)
davozavev_add_tls_build(DaVozavev_tls12_verify "1.2+" ON)
davozavev_add_tls_build(DaVozavev_tls10 "1.0" OFF)
if(TARGET report_tests)
  add_dependencies(report_tests DaVozavev_tls12 DaVozavev_tls12_verify DaVozavev_tls10)
endif()
