// SPDX-License-Identifier: MIT
// Run-time binding of the OpenSSL 3 libraries. Nothing is loaded at start-up: the first TLS
// context loads libcrypto and libssl by file name, binds the exports the TLS layer calls into
// one function table, checks the library's version and initialises it once per process. Every
// call goes through the table, so the program has no link-time dependency on the libraries and a
// missing library is an ordinary failure of the first TLS connection. The table itself, and with
// it OpenSSL's headers, is in IdSSLOpenSSLFunctions.h, which only the TLS layer includes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/LineList.h"

// Directory put in front of each library file name; empty means the system's library search.
// The program never sets it; a directory given without a trailing "/" gets one.
extern std::u16string GIdOpenSSLPath;

// One entry per failure of the last load attempt (library not found, export missing, version
// refused). Guarded by the load lock. Process-wide, from start-up to exit, although its F prefix
// elsewhere marks a field.
extern TStrings FFailedLoadList;

// File names of the two libraries, loaded in this order.
inline constexpr char16_t SSLCLIB_DLL_name[] = u"libcrypto.so.3";
inline constexpr char16_t SSL_DLL_name[] = u"libssl.so.3";

// Loads, binds, checks and initialises once; later calls return true at once. False when the
// libraries cannot be used; FFailedLoadList then says why. Safe to call from several threads.
bool LoadOpenSSLLibrary();

// Undoes LoadOpenSSLLibrary: frees the libraries and empties the table. Runs at process exit;
// callers must have freed every TLS object before.
void UnLoadOpenSSLLibrary();

// Whether LoadOpenSSLLibrary has completed.
bool SSLIsLoaded();

// The version gate: nothing when a library reporting this version text and number may be used,
// else the failure text to record. LibreSSL is accepted as it is; OpenSSL is accepted in the 3.x
// generation only (the generation this table is written for).
std::optional<std::u16string> CheckSSLLibraryVersion(std::string_view versionText,
                                                     std::optional<uint32_t> versionNumber);
