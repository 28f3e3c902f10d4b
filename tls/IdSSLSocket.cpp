// SPDX-License-Identifier: MIT
#include "tls/IdSSLSocket.h"

#include <cerrno>

#include "base/SysUtils.h"
#include "platform/CodePages.h"
#include "platform/Signals.h"
#include "platform/SocketErrors.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLFunctions.h"
#include "transport/IdStack.h"

namespace {

constexpr size_t kCipherDescriptionSize = 1024;
// Room for a certificate's name in one-line form; a longer name is cut.
constexpr size_t kCertificateNameSize = 1024;

}  // namespace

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
