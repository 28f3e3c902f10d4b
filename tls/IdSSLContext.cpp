// SPDX-License-Identifier: MIT
#include "tls/IdSSLContext.h"

#include <cstring>

#include "base/SysUtils.h"
#include "platform/CodePages.h"
#include "tls/IdSSLCallbacks.h"
#include "tls/IdSSLErrorQueue.h"
#include "tls/IdSSLOpenSSLErrors.h"
#include "tls/IdSSLOpenSSLFunctions.h"

void TIdSSLCtxDeleter::operator()(SSL_CTX* ctx) const {
  if (ctx && GIdOpenSSL.SSL_CTX_free) GIdOpenSSL.SSL_CTX_free(ctx);
}

void TIdSSLDeleter::operator()(SSL* ssl) const {
  if (ssl && GIdOpenSSL.SSL_free) GIdOpenSSL.SSL_free(ssl);
}

TIdSSLContext::TIdSSLContext() {
  if (!LoadOpenSSLLibrary()) throw EIdOSSLCouldNotLoadSSLLibrary(RSSSLCouldNotLoadSSLLibrary);
}

TIdSSLContext::~TIdSSLContext() = default;

namespace {

struct ProtocolVersion {
  TIdSSLVersion version;
  int number;
  uint64_t noOption;
};
// The versions a context can allow, oldest first. SSLv2 has no place here: no library we bind
// speaks it.
constexpr ProtocolVersion kProtocolVersions[] = {
    {sslvSSLv3, SSL3_VERSION, SSL_OP_NO_SSLv3},
    {sslvTLSv1, TLS1_VERSION, SSL_OP_NO_TLSv1},
    {sslvTLSv1_1, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
    {sslvTLSv1_2, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
    {sslvTLSv1_3, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},
};

// OpenSSL's security callback, as SSL_CTX_set_security_callback takes it.
using SecurityCallback = int (*)(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid,
                                 void* other, void* ex);

bool IsLegacyVersion(int version) { return version >= SSL3_VERSION && version < TLS1_2_VERSION; }

}  // namespace

// The library's own security callback and its data, as the context had them before the mixed
// versions' callback took their place.
struct TIdSSLSecurityPolicy {
  SecurityCallback libraryCallback = nullptr;
  void* libraryData = nullptr;
};

namespace {

// The security callback of a context that offers TLS 1.0 or 1.1 beside TLS 1.2 or 1.3. OpenSSL 3
// speaks TLS 1.0 and 1.1 only at security level 0: their handshake signs with MD5 and SHA-1,
// which every higher level refuses. Level 0 on the whole context would also weaken TLS 1.2 and
// 1.3 connections, where the old servers gain nothing from it: SHA-1 signature schemes offered
// in the hello and accepted, 1024-bit DH keys accepted, certificates with small keys or SHA-1
// signatures passing the check. So the context keeps the level the library and the system's
// configuration give it, and this callback lowers it only where the old versions need it:
// - the old versions themselves are allowed, so that they are offered and accepted;
// - on a connection that has settled on TLS 1.0 or 1.1 (the version the library has taken from
//   the server's hello), every check is answered as level 0 answers it: everything passes but
//   temporary DH keys under 80 bits;
// - everything else, the client's hello with the ciphers, signature schemes and groups it
//   offers, and every check of a TLS 1.2 or 1.3 connection, gets the library's own answer at
//   the context's level.
// The version is asked of the connection on every call: while the hello is written it is the
// newest version offered. The check of the server's certificate, where one is made, is no call
// of this callback: it is at the context's level whatever the version.
int MixedVersionsSecurityCallback(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid,
                                  void* other, void* ex) {
  if (op == SSL_SECOP_VERSION && IsLegacyVersion(nid)) return 1;
  if (s != nullptr && IsLegacyVersion(GIdOpenSSL.SSL_version(s))) {
    return op == SSL_SECOP_TMP_DH && bits < 80 ? 0 : 1;
  }
  const auto* policy = static_cast<const TIdSSLSecurityPolicy*>(ex);
  return policy->libraryCallback(s, ctx, op, bits, nid, other, policy->libraryData);
}

}  // namespace

bool TIdSSLContext::InstallMixedVersionsPolicy() {
  const TIdOpenSSLFunctions& l = GIdOpenSSL;
  if (!l.SSL_version || !l.SSL_CTX_get_security_callback || !l.SSL_CTX_set_security_callback ||
      !l.SSL_CTX_get0_security_ex_data || !l.SSL_CTX_set0_security_ex_data) {
    return false;
  }
  SSL_CTX* ctx = FContext.get();
  const SecurityCallback library = l.SSL_CTX_get_security_callback(ctx);
  if (library == nullptr) return false;
  if (!FSecurityPolicy) FSecurityPolicy = std::make_unique<TIdSSLSecurityPolicy>();
  FSecurityPolicy->libraryCallback = library;
  FSecurityPolicy->libraryData = l.SSL_CTX_get0_security_ex_data(ctx);
  l.SSL_CTX_set0_security_ex_data(ctx, FSecurityPolicy.get());
  l.SSL_CTX_set_security_callback(ctx, MixedVersionsSecurityCallback);
  return true;
}

void TIdSSLContext::SetProtocolVersions() {
  SSL_CTX* ctx = FContext.get();
  // The range the method speaks: one version, or for sslvSSLv23 the span of the allowed ones.
  int minVersion = 0, maxVersion = 0;
  if (Method == sslvSSLv23) {
    for (const auto& p : kProtocolVersions) {
      if (!SSLVersions.Contains(p.version)) continue;
      if (minVersion == 0) minVersion = p.number;
      maxVersion = p.number;
    }
    if (minVersion == 0) {
      minVersion = SSL3_VERSION;
      maxVersion = TLS1_2_VERSION;
    }
  } else {
    for (const auto& p : kProtocolVersions) {
      if (p.version == Method) minVersion = maxVersion = p.number;
    }
  }
  // The system configuration may narrow the range (Debian allows TLS 1.2 and newer only); the
  // context states its own.
  GIdOpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, minVersion, nullptr);
  GIdOpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, maxVersion, nullptr);
  bool legacy = false, current = false;
  for (const auto& p : kProtocolVersions) {
    if (!SSLVersions.Contains(p.version)) {
      GIdOpenSSL.SSL_CTX_set_options(ctx, p.noOption);
    } else {
      if (Method == sslvSSLv23) GIdOpenSSL.SSL_CTX_clear_options(ctx, p.noOption);
      if (p.number >= minVersion && p.number <= maxVersion) {
        (IsLegacyVersion(p.number) ? legacy : current) = true;
      }
    }
  }
  if (!legacy) return;
  // OpenSSL 3 negotiates TLS 1.1 and older only at security level 0 (their signature schemes
  // fall below every higher level). Beside TLS 1.2 or 1.3 the level stays and a callback lowers
  // it for the old versions' connections only (MixedVersionsSecurityCallback says why); a
  // context of old versions only, or a library without the callback, is at level 0 as a whole.
  if (current && InstallMixedVersionsPolicy()) return;
  GIdOpenSSL.SSL_CTX_set_security_level(ctx, 0);
}

void TIdSSLContext::LoadFiles() {
  SSL_CTX* ctx = FContext.get();
  auto fail = [](const char16_t* message) {
    const unsigned long e = PopError();
    std::u16string text = JoinMessage(message, ErrorText(e));
    GIdOpenSSL.ERR_clear_error();
    throw EIdOpenSSLAPICryptoError(std::move(text), static_cast<uint32_t>(e));
  };
  if (!RootCertFile.empty() || !VerifyDirs.empty()) {
    const std::string file = Utf16ToUtf8(RootCertFile), dirs = Utf16ToUtf8(VerifyDirs);
    if (GIdOpenSSL.SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(),
                                                 dirs.empty() ? nullptr : dirs.c_str()) <= 0) {
      fail(RSSSLLoadingRootCertError);
    }
  }
  if (!CertFile.empty()) {
    const std::string file = Utf16ToUtf8(CertFile);
    const int r =
        GIdOpenSSL.SSL_CTX_use_certificate_chain_file
            ? GIdOpenSSL.SSL_CTX_use_certificate_chain_file(ctx, file.c_str())
            : GIdOpenSSL.SSL_CTX_use_certificate_file(ctx, file.c_str(), SSL_FILETYPE_PEM);
    if (r <= 0) fail(RSSSLLoadingCertError);
  }
  if (!KeyFile.empty()) {
    const std::string file = Utf16ToUtf8(KeyFile);
    if (GIdOpenSSL.SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_PEM) <= 0 ||
        GIdOpenSSL.SSL_CTX_check_private_key(ctx) <= 0) {
      fail(RSSSLLoadingKeyError);
    }
  }
  if (!DHParamsFile.empty()) {
    // The library chooses Diffie-Hellman parameters of the right strength itself.
    GIdOpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_DH_AUTO, 1, nullptr);
  }
}

void TIdSSLContext::InitContext(TIdSSLMode mode) {
  FContext.reset();
  if (Mode == sslmUnassigned) Mode = mode == sslmServer ? sslmServer : sslmClient;

  const SSL_METHOD* method = nullptr;
  if (Method != sslvSSLv2) {
    switch (Mode) {
      case sslmClient:
        method = GIdOpenSSL.TLS_client_method();
        break;
      case sslmServer:
        method = GIdOpenSSL.TLS_server_method();
        break;
      default:
        method = GIdOpenSSL.TLS_method();
        break;
    }
  }
  if (!method) throw EIdOSSLGetMethodError(RSSSLGetMethodError);

  GIdOpenSSL.ERR_clear_error();
  FContext.reset(GIdOpenSSL.SSL_CTX_new(method));
  if (!FContext) {
    const unsigned long e = PopError();
    std::u16string text = JoinMessage(RSSSLCreatingContextError, ErrorText(e));
    GIdOpenSSL.ERR_clear_error();
    throw EIdOSSLCreatingContextError(std::move(text), static_cast<uint32_t>(e));
  }
  SSL_CTX* ctx = FContext.get();
  SetProtocolVersions();
  GIdOpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
  GIdOpenSSL.SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
  GIdOpenSSL.SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
  // The system's trusted certificates are read (a whole bundle file, which costs noticeable
  // time at start) only when peers are verified; without a verify mode nothing consults them.
  if (!VerifyMode.Empty()) GIdOpenSSL.SSL_CTX_set_default_verify_paths(ctx);
  LoadFiles();
  if (StatusInfoOn) GIdOpenSSL.SSL_CTX_set_info_callback(ctx, InfoCallback);
  if (!CipherList.empty()) {
    const std::string list = WideToMultiByte(0, CipherList);
    if (GIdOpenSSL.SSL_CTX_set_cipher_list(ctx, list.c_str()) <= 0) {
      GIdOpenSSL.ERR_clear_error();
      throw EIdOSSLSettingCipherError(RSSSLSettingCipherError);
    }
  }
  if (!VerifyMode.Empty()) {
    int flags = 0;
    if (VerifyMode.Contains(sslvrfPeer)) flags |= SSL_VERIFY_PEER;
    if (VerifyMode.Contains(sslvrfFailIfNoPeerCert)) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (VerifyMode.Contains(sslvrfClientOnce)) flags |= SSL_VERIFY_CLIENT_ONCE;
    GIdOpenSSL.SSL_CTX_set_verify(ctx, flags, VerifyOn ? VerifyCallback : nullptr);
    GIdOpenSSL.SSL_CTX_set_verify_depth(ctx, VerifyDepth);
  }
  if (Mode == sslmServer || Mode == sslmBoth) {
    unsigned char id[4];
    std::memcpy(id, &SessionId, sizeof id);
    GIdOpenSSL.SSL_CTX_set_session_id_context(ctx, id, sizeof id);
  }
}
