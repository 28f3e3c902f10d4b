// SPDX-License-Identifier: MIT
#include "tls/IdSSLOpenSSLErrors.h"

#include "base/SysUtils.h"
#include "tls/IdSSLErrorQueue.h"
#include "tls/IdSSLOpenSSLFunctions.h"
#include "transport/IdStack.h"

namespace {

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
