// SPDX-License-Identifier: MIT
// TLS connection handler on the run-time bound OpenSSL library.
#include "tls/IdSSLOpenSSL.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/CodePages.h"
#include "platform/Signals.h"
#include "platform/SocketErrors.h"
#include "platform/SocketWait.h"
#include "base/SysUtils.h"
#include "tls/IdSSLOpenSSLFunctions.h"
#include "transport/IdStack.h"

namespace {

// The library calls back into the handler from inside its own calls; each kind of callback is
// serialised on its own, as connections on several threads may share nothing else.
std::mutex LockInfoCB;
std::mutex LockPassCB;
std::mutex LockVerifyCB;

constexpr int32_t kDefaultTLSTimeoutMs = 30000;
constexpr size_t kErrorTextSize = 160;
constexpr size_t kCipherDescriptionSize = 1024;
// Room for a certificate's name in one-line form; a longer name is cut.
constexpr size_t kCertificateNameSize = 1024;

// The oldest queued error, taken off the queue; 0 when the library cannot say.
unsigned long PopError() { return GIdOpenSSL.ERR_get_error ? GIdOpenSSL.ERR_get_error() : 0; }

// The library's text for an error code; empty when the library has no way to give it.
std::u16string ErrorText(unsigned long code) {
  if (!GIdOpenSSL.ERR_error_string_n) return {};
  char buf[kErrorTextSize] = {};
  GIdOpenSSL.ERR_error_string_n(code, buf, sizeof buf);
  return Utf8ToUtf16(buf);
}

std::u16string JoinMessage(std::u16string_view message, std::u16string_view text) {
  if (message.empty()) return std::u16string(text);
  std::u16string s(message);
  s += u"\r\n";
  s += text;
  return s;
}

[[noreturn]] void ThrowSSLClass(TIdSSLErrorClass errorClass, std::u16string message,
                                int32_t errorCode, int32_t retCode) {
  switch (errorClass) {
    case TIdSSLErrorClass::DataBinding:
      throw EIdOSSLDataBindingError(std::move(message), errorCode, retCode);
    case TIdSSLErrorClass::FDSet:
      throw EIdOSSLFDSetError(std::move(message), errorCode, retCode);
    case TIdSSLErrorClass::Connect:
      throw EIdOSSLConnectError(std::move(message), errorCode, retCode);
    case TIdSSLErrorClass::APISSL:
      break;
  }
  throw EIdOpenSSLAPISSLError(std::move(message), errorCode, retCode);
}

// OpenSSL 3's error for a TCP end in the middle of a TLS record or handshake.
bool IsUnexpectedEOF(int32_t errorCode) {
  if (errorCode != SSL_ERROR_SSL) return false;
  const unsigned long queued = GIdOpenSSL.ERR_peek_error();
  return ERR_GET_LIB(queued) == ERR_LIB_SSL &&
         ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The errors the plain socket handler returns instead of raising (see its CheckForError).
bool IsConnectionEndingSocketError(int32_t e) {
  return SocketErrors::EndsConnection(e) || e == Id_WSAETIMEDOUT;
}

std::u16string HostOfURI(std::u16string_view uri) {
  size_t start = uri.find(u"://");
  start = start == std::u16string_view::npos ? 0 : start + 3;
  std::u16string_view rest = uri.substr(start);
  rest = rest.substr(0, std::min(rest.find(u'/'), rest.size()));
  const size_t at = rest.rfind(u'@');
  if (at != std::u16string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == u'[') {
    const size_t close = rest.find(u']');
    return std::u16string(rest.substr(1, close == std::u16string_view::npos ? close : close - 1));
  }
  return std::u16string(rest.substr(0, std::min(rest.find(u':'), rest.size())));
}

TIdSSLSocket* SocketOf(const SSL* ssl) {
  if (!ssl || !GIdOpenSSL.SSL_get_ex_data) return nullptr;
  return static_cast<TIdSSLSocket*>(GIdOpenSSL.SSL_get_ex_data(ssl, 0));
}

void InfoCallback(const SSL* ssl, int where, int ret) {
  TIdSSLSocket* socket = SocketOf(ssl);
  if (!socket || !socket->Parent) return;
  std::u16string type, msg;
  if (where & SSL_CB_ALERT) {
    type = Utf8ToUtf16(GIdOpenSSL.SSL_alert_type_string_long(ret));
    msg = Utf8ToUtf16(GIdOpenSSL.SSL_alert_desc_string_long(ret));
  } else {
    msg = Utf8ToUtf16(GIdOpenSSL.SSL_state_string_long(ssl));
  }
  std::lock_guard<std::mutex> lock(LockInfoCB);
  try {
    socket->Parent->StatusInfo(ssl, where, ret, type, msg);
  } catch (...) {
    // An exception must not unwind through the library's C frames.
  }
}

int PasswordCallback(char* buf, int size, int rwflag, void* userdata) {
  auto* context = static_cast<TIdSSLContext*>(userdata);
  if (!context || !context->Parent || size <= 0) return 0;
  std::lock_guard<std::mutex> lock(LockPassCB);
  try {
    const std::string password = WideToMultiByte(0, context->Parent->GetPassword(rwflag != 0));
    const size_t n = std::min(password.size(), static_cast<size_t>(size));
    // OpenSSL takes the length returned, not a terminator.
    std::memcpy(buf, password.data(), n);  // NOLINT(bugprone-not-null-terminated-result)
    return static_cast<int>(n);
  } catch (...) {
    return 0;
  }
}

int VerifyCallback(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(GIdOpenSSL.X509_STORE_CTX_get_ex_data(
      store, GIdOpenSSL.SSL_get_ex_data_X509_STORE_CTX_idx()));
  TIdSSLSocket* socket = SocketOf(ssl);
  if (!socket || !socket->Parent) return ok;
  std::lock_guard<std::mutex> lock(LockVerifyCB);
  try {
    return socket->Parent->VerifyPeer(ok == 1, GIdOpenSSL.X509_STORE_CTX_get_error_depth(store),
                                      GIdOpenSSL.X509_STORE_CTX_get_error(store))
               ? 1
               : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

void RaiseSSLError(TIdSSLErrorClass errorClass, std::u16string_view message, int32_t retCode,
                   int32_t errorCode, int32_t socketError) {
  if (IsUnexpectedEOF(errorCode)) {
    // The library of this generation reports a peer that closed without close-notify as an
    // error of its own; older ones said "system call, result 0", which has its own row.
    GIdOpenSSL.ERR_clear_error();
    ThrowSSLClass(errorClass, JoinMessage(message, RSSSLEOFViolation), SSL_ERROR_SYSCALL, 0);
  }
  if (errorCode == SSL_ERROR_SSL ||
      (errorCode == SSL_ERROR_SYSCALL && GIdOpenSSL.ERR_peek_error() != 0)) {
    const unsigned long queued = PopError();
    std::u16string text = JoinMessage(message, ErrorText(queued));
    // What else is queued belongs to this failure too; it must not be blamed on the next call.
    GIdOpenSSL.ERR_clear_error();
    throw EIdOSSLUnderlyingCryptoError(std::move(text), static_cast<uint32_t>(queued));
  }
  if (errorCode == SSL_ERROR_SYSCALL && retCode == 0) {
    ThrowSSLClass(errorClass, JoinMessage(message, RSSSLEOFViolation), errorCode, retCode);
  }
  if (errorCode == SSL_ERROR_SYSCALL && retCode == -1) {
    GStack->RaiseSocketError(socketError);
  }
  ThrowSSLClass(errorClass, JoinMessage(message, ErrorText(static_cast<unsigned long>(errorCode))),
                errorCode, retCode);
}

std::u16string SSLVersionsText(TIdSSLVersions AVersions) {
  static constexpr struct {
    TIdSSLVersion version;
    const char16_t* name;
  } kNames[] = {
      {sslvSSLv2, u"SSL 2"},     {sslvSSLv3, u"SSL 3"},     {sslvTLSv1, u"TLS 1.0"},
      {sslvTLSv1_1, u"TLS 1.1"}, {sslvTLSv1_2, u"TLS 1.2"}, {sslvTLSv1_3, u"TLS 1.3"},
  };
  std::u16string text;
  for (const auto& n : kNames) {
    if (!AVersions.Contains(n.version)) continue;
    if (!text.empty()) text += u", ";
    text += n.name;
  }
  return text.empty() ? u"none" : text;
}

std::u16string SSLHandshakeFailureCause(int32_t AReason, bool AAnsweringHello,
                                        TIdSSLVersions AOffered) {
  // Versions and signature algorithms are settled together in the two hellos, and a server
  // that finds nothing to agree on rarely tells which of the two it was.
  const std::u16string offered =
      u" TLS version or signature algorithm (this build offers " + SSLVersionsText(AOffered) + u")";
  const std::u16string shareNothing = u"the server and this build share no" + offered;
  if (AReason > SSL_AD_REASON_OFFSET && AReason < SSL_AD_REASON_OFFSET + 256) {
    // An alert the server sent: its description is the reason's offset from the base.
    const int alert = AReason - SSL_AD_REASON_OFFSET;
    const char* name = GIdOpenSSL.SSL_alert_desc_string_long
                           ? GIdOpenSSL.SSL_alert_desc_string_long(alert)
                           : nullptr;
    const std::u16string quoted =
        name ? u"\"" + Utf8ToUtf16(name) + u"\"" : u"number " + IntToStr(alert);
    if (alert == SSL_AD_PROTOCOL_VERSION) {
      return u"the server answered with the alert " + quoted + u": " + shareNothing;
    }
    // The alerts a server sends when the hello leaves it no version or signature algorithm it
    // accepts: an OpenSSL server on its defaults answers a TLS 1.0-only hello with "internal
    // error" (it finds no signature algorithm of its level for TLS 1.0). They have other
    // reasons too, hence "probably".
    if (AAnsweringHello &&
        (alert == SSL_AD_HANDSHAKE_FAILURE || alert == SSL_AD_INSUFFICIENT_SECURITY ||
         alert == SSL_AD_INTERNAL_ERROR)) {
      return u"the server answered the client's hello with the alert " + quoted +
             u": the server and this build probably share no" + offered;
    }
    return u"the server ended the handshake with the alert " + quoted;
  }
  switch (AReason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
      return u"the server chose a TLS version this build does not offer: " + shareNothing;
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return u"the TLS library's configuration allows none of the TLS versions this build "
             u"offers: " +
             shareNothing;
    case SSL_R_LEGACY_SIGALG_DISALLOWED_OR_UNSUPPORTED:
      return u"the TLS library's security level refuses the signature of a TLS 1.0 or 1.1 "
             u"handshake (MD5 and SHA-1): " +
             shareNothing;
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
      return u"the TLS library found no signature algorithm that both sides accept: " +
             shareNothing;
    case SSL_R_WRONG_SIGNATURE_TYPE:
      return u"the server signed with a signature algorithm this build does not accept: " +
             shareNothing;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return u"the server does not speak TLS on this port (its answer is no TLS record)";
    default:
      return {};
  }
}

void TIdSSLOptions::SetMethod(TIdSSLVersion value) {
  FMethod = value;
  if (value == sslvSSLv23) {
    FSSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2};
  } else {
    FSSLVersions = {value};
  }
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions value) {
  FSSLVersions = value;
  int count = 0;
  TIdSSLVersion single = sslvSSLv23;
  for (TIdSSLVersion v :
       {sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}) {
    if (value.Contains(v)) {
      ++count;
      single = v;
    }
  }
  if (count == 1) {
    FMethod = single;
  } else if (count > 1) {
    FMethod = sslvSSLv23;
  }
}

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

std::u16string TIdSSLCipher::Name() const {
  const char* s = GIdOpenSSL.SSL_CIPHER_get_name(FCipher);
  return Utf8ToUtf16(s ? s : "");
}

std::u16string TIdSSLCipher::Description() const {
  char buf[kCipherDescriptionSize] = {};
  const char* s = GIdOpenSSL.SSL_CIPHER_description(FCipher, buf, sizeof buf);
  return Utf8ToUtf16(s ? s : "");
}

int32_t TIdSSLCipher::Bits() const {
  int alg = 0;
  return GIdOpenSSL.SSL_CIPHER_get_bits(FCipher, &alg);
}

std::u16string TIdSSLCipher::Version() const {
  const char* s = GIdOpenSSL.SSL_CIPHER_get_version(FCipher);
  return Utf8ToUtf16(s ? s : "");
}

template <class F>
int32_t TIdSSLSocket::Call(F&& f) {
  GIdOpenSSL.ERR_clear_error();
  int32_t r;
  int systemError;
  {
    // OpenSSL writes to the socket with plain write(): a peer that has gone must give EPIPE,
    // not end the process.
    ScopedSigPipeGuard guard;
    errno = 0;
    r = f();
    // The library's own socket calls leave their failure in errno, not with the socket stack.
    systemError = errno;
  }
  FTimedOut = false;
  if (r <= 0) FLastSocketError = SocketErrors::FromErrno(systemError);
  return r;
}

bool TIdSSLSocket::WaitForSocket(int32_t sslError, bool ARaise) {
  bool ready = false;
  if (Parent) {
    if (ARaise) {
      ready = Parent->WaitForTLS(sslError == SSL_ERROR_WANT_WRITE, true);
    } else {
      try {
        ready = Parent->WaitForTLS(sslError == SSL_ERROR_WANT_WRITE, false);
      } catch (...) {
        ready = false;  // a closing connection has nothing left to report to
      }
    }
  }
  if (!ready) {
    FTimedOut = true;
    if (sslError == SSL_ERROR_WANT_WRITE) FWriteStalled = true;
    FLastSocketError = Id_WSAETIMEDOUT;
  }
  return ready;
}

int32_t TIdSSLSocket::GetSSLError(int32_t retCode) {
  if (!FSSL) return SSL_ERROR_SSL;
  const int c = GIdOpenSSL.SSL_get_error(FSSL.get(), retCode);
  if (FTimedOut && (c == SSL_ERROR_WANT_READ || c == SSL_ERROR_WANT_WRITE)) {
    return SSL_ERROR_SYSCALL;
  }
  return c;
}

TIdSSLSocket::~TIdSSLSocket() {
  if (FSSL) {
    Shutdown();
    GIdOpenSSL.ERR_clear_error();
  }
}

int32_t TIdSSLSocket::Shutdown() {
  if (!FSSL || FShutdownSent) return 1;
  FShutdownSent = true;
  int32_t r;
  do {
    r = Call([&] { return GIdOpenSSL.SSL_shutdown(FSSL.get()); });
    // Only a close-notify that could not be handed to the socket yet is worth a wait.
  } while (r < 0 && !FWriteStalled &&
           GIdOpenSSL.SSL_get_error(FSSL.get(), r) == SSL_ERROR_WANT_WRITE &&
           WaitForSocket(SSL_ERROR_WANT_WRITE, false));
  GIdOpenSSL.ERR_clear_error();
  return r;
}

int32_t TIdSSLSocket::CompleteShutdown() {
  if (!FSSL) return 1;
  int32_t r;
  for (;;) {
    r = Call([&] { return GIdOpenSSL.SSL_shutdown(FSSL.get()); });
    if (r >= 0) break;
    const int c = GIdOpenSSL.SSL_get_error(FSSL.get(), r);
    if ((c != SSL_ERROR_WANT_READ && c != SSL_ERROR_WANT_WRITE) || FWriteStalled ||
        !WaitForSocket(c, false))
      break;
  }
  GIdOpenSSL.ERR_clear_error();
  return r;
}

int32_t TIdSSLSocket::Pending() const {
  if (!FSSL || !GIdOpenSSL.SSL_pending) return 0;
  return GIdOpenSSL.SSL_pending(FSSL.get());
}

void TIdSSLSocket::Connect(int64_t socket) {
  // Whatever an earlier session left here belongs to it, not to this one.
  FCipher.reset();
  FShutdownSent = false;
  FTimedOut = false;
  FWriteStalled = false;
  FSSL.reset(GIdOpenSSL.SSL_new(SSLContext->Context()));
  if (!FSSL) throw EIdOSSLCreatingSessionError(RSSSLCreatingSessionError);
  SSL* ssl = FSSL.get();

  int r = GIdOpenSSL.SSL_set_ex_data ? GIdOpenSSL.SSL_set_ex_data(ssl, 0, this) : 0;
  if (r <= 0) {
    RaiseSSLError(TIdSSLErrorClass::DataBinding, RSSSLDataBindingError, r,
                  GIdOpenSSL.SSL_get_error(ssl, r), 0);
  }
  r = GIdOpenSSL.SSL_set_fd(ssl, static_cast<int>(socket));
  if (r <= 0) {
    RaiseSSLError(TIdSSLErrorClass::FDSet, RSSSLFDSetError, r, GIdOpenSSL.SSL_get_error(ssl, r), 0);
  }
  // Server name indication goes out whatever the name is; a name the library refuses (an empty
  // one) only means the extension is left out.
  const std::string host = WideToMultiByte(0, HostName);
  GIdOpenSSL.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(host.c_str()));
  if (SSLContext->VerifyHostName) {
    // The certificate must name this host (a DNS name, or an IP address written as one). An
    // empty name would switch the check off rather than fail it, and a library without the
    // call cannot check at all: either way the handshake must not go ahead.
    if (host.empty() || !GIdOpenSSL.SSL_set1_host ||
        GIdOpenSSL.SSL_set1_host(ssl, host.c_str()) != 1) {
      GIdOpenSSL.ERR_clear_error();
      throw EIdOSSLConnectError(RSSSLConnectError);
    }
  }
  for (;;) {
    r = Call([&] { return GIdOpenSSL.SSL_connect(ssl); });
    if (r > 0) break;
    int c = GetSSLError(r);
    if (c == SSL_ERROR_WANT_READ || c == SSL_ERROR_WANT_WRITE) {
      if (WaitForSocket(c, true)) continue;
      c = SSL_ERROR_SYSCALL;  // the wait's time-out: the socket error below
    }
    RaiseHandshakeError(r, c);
  }

  TIdSSLCipher* cipher = Cipher();
  if (cipher && Parent) {
    Parent->StatusInfo(u"Cipher: name = " + cipher->Name() + u"; " + u"description = " +
                       cipher->Description() + u"; " + u"bits = " + IntToStr(cipher->Bits()) +
                       u"; " + u"version = " + cipher->Version() + u"; ");
  }
}

void TIdSSLSocket::RaiseHandshakeError(int32_t retCode, int32_t errorCode) {
  try {
    RaiseSSLError(TIdSSLErrorClass::Connect, RSSSLConnectError, retCode, errorCode,
                  FLastSocketError);
  } catch (EIdOpenSSLError& e) {
    try {
      e.SetHandshakeFailure(
          std::make_shared<const TIdSSLHandshakeFailure>(DescribeHandshakeFailure(e)));
    } catch (const std::exception&) {
      // Out of memory: the failure goes up as the library reported it.
    }
    throw;
  }
}

namespace {

// The subject and issuer of the certificate the server presented. After a failed check the
// library keeps the chain the server sent but not the certificate as the peer's, so the names
// are read from the chain's first entry, the server's own certificate.
void ReadPeerNames(const SSL* ssl, TIdSSLHandshakeFailure& f) {
  const TIdOpenSSLFunctions& l = GIdOpenSSL;
  if (!l.SSL_get_peer_cert_chain || !l.OPENSSL_sk_num || !l.OPENSSL_sk_value ||
      !l.X509_get_subject_name || !l.X509_get_issuer_name || !l.X509_NAME_oneline) {
    return;
  }
  // The typed stack is the library's plain stack; its own accessors are inline functions that
  // would bind the library when the program is linked.
  const auto* chain = reinterpret_cast<const OPENSSL_STACK*>(l.SSL_get_peer_cert_chain(ssl));
  if (!chain || l.OPENSSL_sk_num(chain) <= 0) return;
  const auto* cert = static_cast<const X509*>(l.OPENSSL_sk_value(chain, 0));
  if (!cert) return;
  char buf[kCertificateNameSize] = {};
  auto oneLine = [&](const X509_NAME* name) {
    const char* text = name ? l.X509_NAME_oneline(name, buf, sizeof buf) : nullptr;
    return Utf8ToUtf16(text ? text : "");
  };
  f.PeerSubject = oneLine(l.X509_get_subject_name(cert));
  f.PeerIssuer = oneLine(l.X509_get_issuer_name(cert));
}

}  // namespace

TIdSSLHandshakeFailure TIdSSLSocket::DescribeHandshakeFailure(const EIdOpenSSLError& E) const {
  TIdSSLHandshakeFailure f;
  const SSL* ssl = FSSL.get();
  if (!ssl) return f;
  ReadPeerNames(ssl, f);
  const std::u16string offered =
      SSLVersionsText(SSLContext ? SSLContext->SSLVersions : TIdSSLVersions{});
  // Still waiting for the server's hello: what the server did, it did in answer to the client's.
  const bool answeringHello =
      GIdOpenSSL.SSL_get_state && GIdOpenSSL.SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO;
  const auto* sslError = dynamic_cast<const EIdOpenSSLAPISSLError*>(&E);
  if (sslError && sslError->ErrorCode() == SSL_ERROR_SYSCALL && sslError->RetCode() == 0) {
    // Servers that accept none of the versions offered often just close instead of sending
    // the alert that says so.
    f.Cause = answeringHello ? u"the server closed the connection without answering the "
                               u"client's hello: it may accept none of the TLS versions "
                               u"offered (" +
                                   offered + u")"
                             : u"the server closed the connection in the middle of the handshake";
    return f;
  }
  const auto* crypto = dynamic_cast<const EIdOpenSSLAPICryptoError*>(&E);
  const unsigned long queued = crypto ? crypto->ErrorCode() : 0;
  if (queued == 0 || ERR_GET_LIB(queued) != ERR_LIB_SSL) return f;
  const int reason = ERR_GET_REASON(queued);
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    if (GIdOpenSSL.SSL_get_verify_result) {
      f.VerifyResult = static_cast<int32_t>(GIdOpenSSL.SSL_get_verify_result(ssl));
    }
    if (f.VerifyResult != X509_V_OK && GIdOpenSSL.X509_verify_cert_error_string) {
      const char* text = GIdOpenSSL.X509_verify_cert_error_string(f.VerifyResult);
      f.VerifyResultText = Utf8ToUtf16(text ? text : "");
    }
    // A certificate that passed the library's check can still be refused by OnVerifyPeer.
    f.Cause = f.VerifyResult != X509_V_OK
                  ? u"the server's certificate failed the check: " + f.VerifyResultText
                  : std::u16string(u"the server's certificate was refused");
  } else {
    f.Cause = SSLHandshakeFailureCause(reason, answeringHello,
                                       SSLContext ? SSLContext->SSLVersions : TIdSSLVersions{});
  }
  return f;
}

TIdSSLCipher* TIdSSLSocket::Cipher() {
  if (!FCipher && FSSL) {
    const SSL_CIPHER* c = GIdOpenSSL.SSL_get_current_cipher(FSSL.get());
    if (c) FCipher = std::make_unique<TIdSSLCipher>(c);
  }
  return FCipher.get();
}

std::u16string TIdSSLSocket::ProtocolVersion() const {
  const char* s = FSSL ? GIdOpenSSL.SSL_get_version(FSSL.get()) : nullptr;
  return Utf8ToUtf16(s ? s : "");
}

int32_t TIdSSLSocket::Recv(uint8_t* buffer, int32_t length) {
  for (;;) {
    const int32_t r = Call([&] { return GIdOpenSSL.SSL_read(FSSL.get(), buffer, length); });
    if (r > 0) return r;
    if (const std::optional<int32_t> result = AfterFailedTransfer(r)) return *result;
  }
}

int32_t TIdSSLSocket::Send(const uint8_t* buffer, int32_t offset, int32_t length) {
  int32_t total = 0;
  while (length > 0) {
    const int32_t r =
        Call([&] { return GIdOpenSSL.SSL_write(FSSL.get(), buffer + offset, length); });
    if (r > 0) {
      offset += r;
      length -= r;
      total += r;
      continue;
    }
    // The library must be called again with the same bytes once the socket is ready.
    if (const std::optional<int32_t> result = AfterFailedTransfer(r)) return *result;
  }
  return total;
}

std::optional<int32_t> TIdSSLSocket::AfterFailedTransfer(int32_t retCode) {
  switch (const int c = GetSSLError(retCode)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      if (WaitForSocket(c, true)) return std::nullopt;
      return retCode;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      return retCode;
  }
}

void TIdSSLIOHandlerSocketBase::InitComponent() {
  TIdIOHandlerStack::InitComponent();
  FPassThrough = true;
}

int32_t TIdSSLIOHandlerSocketBase::ReadDataFromSource(TIdBytes& VBuffer) {
  if (FPassThrough) return TIdIOHandlerStack::ReadDataFromSource(VBuffer);
  // As for a plain read: the library's reads of the socket are acknowledged at once.
  if (FBinding) FBinding->AcknowledgePromptly();
  return RecvEnc(VBuffer);
}

int32_t TIdSSLIOHandlerSocketBase::WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset,
                                                     int32_t ALength) {
  if (FPassThrough) return TIdIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength);
  return SendEnc(ABuffer, AOffset, ALength);
}

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TComponent* owner)
    : TIdSSLIOHandlerSocketBase(owner) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  // The close-notify has to go out while the socket is still open; the socket handler's
  // destruction closes it afterwards.
  FreeSSLObjects();
}

void TIdSSLIOHandlerSocketOpenSSL::InitComponent() {
  TIdSSLIOHandlerSocketBase::InitComponent();
  FIsPeer = false;
  FSSLOptions = std::make_unique<TIdSSLOptions>();
}

void TIdSSLIOHandlerSocketOpenSSL::FreeSSLObjects() {
  FSSLSocket.reset();
  FSSLContext.reset();
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  FreeSSLObjects();
  TIdSSLIOHandlerSocketBase::Close();
}

void TIdSSLIOHandlerSocketOpenSSL::Open() {
  FOpened = false;
  TIdSSLIOHandlerSocketBase::Open();
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int32_t AMSec) {
  if (!FPassThrough && FSSLSocket && FSSLSocket->Pending() > 0) return true;
  return TIdSSLIOHandlerSocketBase::Readable(AMSec);
}

void TIdSSLIOHandlerSocketOpenSSL::Init() {
  if (FSSLContext) return;
  auto context = std::make_unique<TIdSSLContext>();
  context->Parent = this;
  const TIdSSLOptions& o = *FSSLOptions;
  context->RootCertFile = o.RootCertFile;
  context->CertFile = o.CertFile;
  context->KeyFile = o.KeyFile;
  context->DHParamsFile = o.DHParamsFile;
  context->VerifyDepth = o.VerifyDepth;
  context->VerifyMode = o.VerifyMode;
  context->VerifyDirs = o.VerifyDirs;
  context->VerifyHostName = o.VerifyHostName;
  context->CipherList = o.CipherList;
  context->Method = o.Method();
  context->SSLVersions = o.SSLVersions();
  context->Mode = o.Mode;
  context->VerifyOn = static_cast<bool>(OnVerifyPeer);
  context->StatusInfoOn = OnStatusInfo || OnStatusInfoEx;
  context->InitContext(sslmClient);
  FSSLContext = std::move(context);
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectClient() {
  try {
    Init();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    // Without TLS wanted the connection can do without the library.
    if (!FPassThrough) throw;
  }
  // The TCP connect itself (and anything a proxy exchanges during it) is unencrypted.
  const bool saved = FPassThrough;
  FPassThrough = true;
  try {
    TIdSSLIOHandlerSocketBase::ConnectClient();
  } catch (...) {
    FPassThrough = saved;
    throw;
  }
  FPassThrough = saved;
  DoBeforeConnect();
  StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  if (!FPassThrough) OpenEncodedConnection();
}

void TIdSSLIOHandlerSocketOpenSSL::SetSocketTimeouts(int32_t ms) {
  const auto handle = Binding()->Handle();
  GStack->SetSocketOption(handle, Id_SOL_SOCKET, Id_SO_RCVTIMEO, ms);
  GStack->SetSocketOption(handle, Id_SOL_SOCKET, Id_SO_SNDTIMEO, ms);
}

std::u16string TIdSSLIOHandlerSocketOpenSSL::HandshakeHostName() const {
  if (!FURIToCheck.empty()) return HostOfURI(FURIToCheck);
  return Host();
}

void TIdSSLIOHandlerSocketOpenSSL::OpenEncodedConnection() {
  // Each TLS session gets a connection object of its own: flags such as "close-notify sent"
  // and the negotiated cipher of an earlier session on this socket must not carry over.
  FSSLSocket = std::make_unique<TIdSSLSocket>(this);
  FSSLSocket->SSLContext = FSSLContext.get();
  // Every wait inside TLS, the handshake included, gives up after the read time-out. The
  // library works on a non-blocking socket and the waits are ours (WaitForTLS): a blocking
  // socket's time-out starts again with every byte that trickles in, and the session's bounds
  // could never end a call that is inside the library.
  SetSocketTimeouts(TLSTimeoutMs());
  const auto fd = static_cast<int64_t>(Binding()->Handle());
  if (const int32_t err = SocketWait::SetNonBlocking(fd, true)) GStack->RaiseSocketError(err);
  TIdSSLMode role = FSSLContext->Mode;
  if (role != sslmClient && role != sslmServer) role = FIsPeer ? sslmServer : sslmClient;
  if (role == sslmClient) {
    FSSLSocket->HostName = HandshakeHostName();
    FSSLSocket->Connect(Binding()->Handle());
    // The server's last handshake record is only acknowledged after the delayed-ACK timer,
    // and a server that writes its greeting right behind it holds that back under Nagle's
    // algorithm until then: send the acknowledgement now.
    Binding()->AcknowledgePromptly();
  } else {
    throw EIdOSSLModeNotSet(RSSSLModeNotSet);
  }
  FPassThrough = false;
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThroughValue(bool value) {
  if (value == FPassThrough) return;
  if (value) {
    if (FSSLSocket && FSSLSocket->Shutdown() == 0) FSSLSocket->CompleteShutdown();
    if (BindingAllocated()) {
      SetSocketTimeouts(0);
      // Plain socket reads and writes block again.
      SocketWait::SetNonBlocking(static_cast<int64_t>(Binding()->Handle()), false);
    }
  } else if (BindingAllocated()) {
    if (!FSSLContext) throw EIdOSSLCouldNotLoadSSLLibrary(RSSSLCouldNotLoadSSLLibrary);
    OpenEncodedConnection();
  }
  FPassThrough = value;
}

int32_t TIdSSLIOHandlerSocketOpenSSL::RecvEnc(TIdBytes& VBuffer) {
  if (!FSSLSocket) return 0;
  return FSSLSocket->Recv(VBuffer.data(), static_cast<int32_t>(VBuffer.size()));
}

int32_t TIdSSLIOHandlerSocketOpenSSL::SendEnc(const TIdBytes& ABuffer, int32_t AOffset,
                                              int32_t ALength) {
  if (!FSSLSocket) return 0;
  struct InWrite {
    bool& flag;
    explicit InWrite(bool& f) : flag(f) { flag = true; }
    ~InWrite() { flag = false; }
  } inWrite(FInWrite);
  return FSSLSocket->Send(ABuffer.data(), AOffset, ALength);
}

int32_t TIdSSLIOHandlerSocketOpenSSL::TLSTimeoutMs() const {
  return ReadTimeout() > 0 ? ReadTimeout() : kDefaultTLSTimeoutMs;
}

int32_t TIdSSLIOHandlerSocketOpenSSL::WriteTimeoutMs() const {
  return !FPassThrough && FSSLSocket ? TLSTimeoutMs() : -1;
}

bool TIdSSLIOHandlerSocketOpenSSL::WaitForTLS(bool AForWrite, bool ARaise) {
  if (!BindingAllocated()) return false;
  // Inside a write the write's own time-out (without progress) applies; every other wait has
  // the TLS time-out to itself, as a blocking socket's receive would.
  bool ready;
  if (FInWrite && AForWrite) {
    ready = WaitForRoomToSend();
  } else {
    const int32_t wait = BoundedWait(FInWrite ? IdTimeoutInfinite : TLSTimeoutMs(), FInWrite);
    ready = AForWrite ? Binding()->WaitWritable(wait) : Binding()->Readable(wait);
  }
  if (!ready && ARaise) CheckSessionBounds(FInWrite);
  return ready;
}

int32_t TIdSSLIOHandlerSocketOpenSSL::CheckForError(int32_t ALastResult) {
  if (FPassThrough || !FSSLSocket) return TIdSSLIOHandlerSocketBase::CheckForError(ALastResult);
  const int32_t c = FSSLSocket->GetSSLError(ALastResult);
  if (c == SSL_ERROR_NONE) return 0;
  if (c == SSL_ERROR_SYSCALL) {
    // The socket's own verdict, as the plain socket handler gives it: the errors that end a
    // connection (and the time-out) are returned, anything else raised.
    const int32_t e = FSSLSocket->LastSocketError();
    if (IsConnectionEndingSocketError(e)) return e;
    GStack->RaiseSocketError(e);
  }
  RaiseSSLError(TIdSSLErrorClass::APISSL, u"", ALastResult, c, FSSLSocket->LastSocketError());
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseError(int32_t AError) {
  // A socket error is the socket's to report: the library has no text for it, and its
  // classification of a socket error code as a call result means nothing. That holds for the
  // time-out of a write too, which arrives here without the connection being closed.
  if (FPassThrough || !FSSLSocket || IsConnectionEndingSocketError(AError)) {
    TIdSSLIOHandlerSocketBase::RaiseError(AError);
  }
  RaiseSSLError(TIdSSLErrorClass::APISSL, u"", AError, FSSLSocket->GetSSLError(AError), AError);
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnect() {
  if (OnBeforeConnect) OnBeforeConnect(this);
}

void TIdSSLIOHandlerSocketOpenSSL::DoStatusInfo(const std::u16string& msg) {
  if (OnStatusInfo) OnStatusInfo(msg);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPassword(std::u16string& password) {
  if (OnGetPassword) OnGetPassword(password);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPasswordEx(std::u16string& password, bool isWrite) {
  if (OnGetPasswordEx) OnGetPasswordEx(this, password, isWrite);
}

bool TIdSSLIOHandlerSocketOpenSSL::DoVerifyPeer(bool ok, int32_t depth, int32_t error) {
  if (!OnVerifyPeer) return true;
  return OnVerifyPeer(ok, depth, error);
}

void TIdSSLIOHandlerSocketOpenSSL::StatusInfo(const std::u16string& msg) { DoStatusInfo(msg); }

void TIdSSLIOHandlerSocketOpenSSL::StatusInfo(const SSL* ssl, int32_t where, int32_t ret,
                                              const std::u16string& type,
                                              const std::u16string& msg) {
  if (OnStatusInfoEx) OnStatusInfoEx(this, ssl, where, ret, type, msg);
  DoStatusInfo(type.empty() ? msg : u"SSL alert: " + type + u" " + msg);
}

std::u16string TIdSSLIOHandlerSocketOpenSSL::GetPassword(bool isWrite) {
  std::u16string password;
  if (OnGetPasswordEx) {
    DoGetPasswordEx(password, isWrite);
  } else {
    DoGetPassword(password);
  }
  return password;
}

bool TIdSSLIOHandlerSocketOpenSSL::VerifyPeer(bool ok, int32_t depth, int32_t error) {
  return DoVerifyPeer(ok, depth, error);
}
