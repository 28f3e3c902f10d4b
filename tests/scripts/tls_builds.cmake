# SPDX-License-Identifier: MIT
# Builds of the submission with the non-default TLS settings, for the tests that run them against
# a TLS 1.2-only server (tests/report/TlsBuildOptionsTest.cpp). They share the libraries of this
# build tree; only the report sources are compiled again, with their own BuildConfig.h. In these
# builds, and only in these, the environment variable DAVOZAVEV_TEST_ROOT_CERT names a CA file
# trusted besides the system's store.
function(davozavev_add_tls_build name versions verify)
  set(DAVOZAVEV_TLS_VERSIONS "${versions}")
  set(DAVOZAVEV_VERIFY_SERVER ${verify})
  davozavev_config_literals()
  set(gen ${CMAKE_BINARY_DIR}/generated-${name})
  configure_file(${CMAKE_SOURCE_DIR}/report/BuildConfig.h.in ${gen}/BuildConfig.h @ONLY)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/report/*.cpp)
  list(FILTER srcs EXCLUDE REGEX ".*/report/main\\.cpp$")
  add_executable(${name} ${srcs} ${CMAKE_SOURCE_DIR}/tests/report/variants/MailSendToMain.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${gen})
  target_compile_definitions(${name} PRIVATE
    DAVOZAVEV_TEST_ROOT_CERT_VARIABLE="DAVOZAVEV_TEST_ROOT_CERT")
  target_link_libraries(${name} PRIVATE smtp)
endfunction()

davozavev_add_tls_build(DaVozavev_tls12 "1.2+" OFF)
davozavev_add_tls_build(DaVozavev_tls12_verify "1.2+" ON)
if(TARGET report_tests)
  target_compile_definitions(report_tests PRIVATE
    DAVOZAVEV_TLS12_BINARY="$<TARGET_FILE:DaVozavev_tls12>"
    DAVOZAVEV_TLS12_VERIFY_BINARY="$<TARGET_FILE:DaVozavev_tls12_verify>")
  add_dependencies(report_tests DaVozavev_tls12 DaVozavev_tls12_verify)
endif()
