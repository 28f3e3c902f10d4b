// SPDX-License-Identifier: MIT
// Values fixed when the program is built (the CMake cache variables DAVOZAVEV_*): the program
// reads no configuration at run time. They are defined in a source generated for each build of
// the program (from BuildConfig.cpp.in), so that builds which differ only in these values share
// every other compiled object and only link a settings object of their own.
#pragma once

#include "tls/IdSSLOpenSSL.h"

namespace BuildConfig {

// Where the report goes and as whom it is submitted.
extern const char16_t SmtpHost[];
extern const char16_t Account[];
extern const char16_t SupportAddress[];
extern const char16_t Password[];

// The TLS versions offered to the server (DAVOZAVEV_TLS_VERSIONS).
extern const TIdSSLVersions TLSVersions;
// Whether the server's certificate chain and name are checked before anything is sent.
extern const bool VerifyServer;
// Whether the report goes to the submission port (587) with STARTTLS, required before anything
// but the introduction is sent, rather than with TLS from the first byte on port 465
// (DAVOZAVEV_SUBMISSION).
extern const bool StartTLS;
// Whether reports that could not be delivered for a reason that may pass are kept and sent
// again later (DAVOZAVEV_OUTBOX).
extern const bool Outbox;

// Test builds only: the environment variable that names a CA file trusted besides the system's
// store. Null in the program that ships, which reads nothing from its environment; the name
// itself is only in the test builds' settings.
extern const char* const TestRootCertVariable;

}  // namespace BuildConfig
