// SPDX-License-Identifier: MIT
// The library context of a TLS connection handler: the options in force, the protocol versions
// and security level they come to, and the SSL_CTX made from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tls/IdSSLOptions.h"

// OpenSSL's handle types, declared as OpenSSL declares them, so that the TLS layer's headers do not
// pull OpenSSL's headers into every layer above; only the TLS layer's sources include them.
struct ssl_st;
struct ssl_ctx_st;
using SSL = ssl_st;
using SSL_CTX = ssl_ctx_st;

class TIdSSLIOHandlerSocketOpenSSL;
// What the security callback of a context that offers TLS 1.0 or 1.1 beside TLS 1.2 or 1.3
// needs: the library's own callback, which it asks for everything but the old versions.
struct TIdSSLSecurityPolicy;

// Owners of OpenSSL handles; they free through the run-time table.
struct TIdSSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
struct TIdSSLDeleter {
  void operator()(SSL* ssl) const;
};
using TIdSSLCtxPtr = std::unique_ptr<SSL_CTX, TIdSSLCtxDeleter>;
using TIdSSLPtr = std::unique_ptr<SSL, TIdSSLDeleter>;

// The library context of a handler: the options in force and the SSL_CTX made from them.
// A context that offers TLS 1.0 or 1.1 only is at security level 0, which these versions need.
// One that offers them beside TLS 1.2 or 1.3 keeps the level the library and the system's
// configuration give it and lowers it for TLS 1.0 and 1.1 connections only (see
// SetProtocolVersions).
class TIdSSLContext {
 public:
  // Loads the library on first use; raises EIdOSSLCouldNotLoadSSLLibrary when it cannot.
  TIdSSLContext();
  ~TIdSSLContext();

  // Makes the library context for a client (mode unassigned becomes client). Raises
  // EIdOSSLGetMethodError, EIdOSSLCreatingContextError, EIdOSSLSettingCipherError.
  void InitContext(TIdSSLMode mode = sslmClient);
  SSL_CTX* Context() const { return FContext.get(); }

  TIdSSLIOHandlerSocketOpenSSL* Parent = nullptr;
  TIdSSLVersion Method = sslvTLSv1;
  TIdSSLVersions SSLVersions{sslvTLSv1};
  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode;
  int32_t VerifyDepth = 0;
  bool VerifyHostName = false;
  std::u16string RootCertFile, CertFile, KeyFile, DHParamsFile, VerifyDirs, CipherList;
  bool StatusInfoOn = false;
  bool VerifyOn = false;
  uint32_t SessionId = 1;

 private:
  void SetProtocolVersions();
  // Installs the security callback of a context that offers old and current versions; false
  // when the library lacks the calls for it.
  bool InstallMixedVersionsPolicy();
  void LoadFiles();
  // Declared before the context: the context's callback reads it while the context exists.
  std::unique_ptr<TIdSSLSecurityPolicy> FSecurityPolicy;
  TIdSSLCtxPtr FContext;
};
