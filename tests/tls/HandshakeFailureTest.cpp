// SPDX-License-Identifier: MIT
// What a failed client handshake raises: the exception class and codes of each kind of failure,
// and what it tells besides the library's error text: the result of the certificate check with
// the certificate's names, or why else it failed, as a field of the exception whose message
// stays the library's.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/SysUtils.h"
#include "support/Process.h"
#include "support/TlsTestServer.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

using Certificate = TlsTestServer::Certificate;
using Fault = TlsTestServer::Fault;
using Protocol = TlsTestServer::Protocol;

// The exceptions a handshake ends with: the library's error, queued by it (its code and text
// in the exception), or the end of the connection in the middle of the handshake (in the class
// of the call that failed, with no text of the library's).
enum class Raised { LibraryError, EofViolation };

TEST(HandshakeFailureTest, TellsWhyTheHandshakeFailed) {
  TempDir dir;
  const std::string caFile = dir.Write("ca.pem", TlsTestServer::TestCAPem());
  struct Case {
    const char* name;
    Protocol protocol;
    Certificate certificate;
    Fault fault;
    bool verify;  // TLS 1.2 and 1.3 offered, chain and name checked, the test CA trusted
    int32_t verifyResult;
    const char16_t* cause;
    const char16_t* subject;  // and the issuer, when a certificate arrived
    const char16_t* issuer;
    Raised raised;
  };
  const char16_t* const kTestCA = u"/CN=DaVozavev test CA";
  const Case cases[] = {
      {"issued for another host", Protocol::Tls12Plus, Certificate::FromTestCAWrongName,
       Fault::None, true, X509_V_ERR_HOSTNAME_MISMATCH,
       u"the server's certificate failed the check: hostname mismatch", u"/CN=other-host.example",
       kTestCA, Raised::LibraryError},
      {"expired", Protocol::Tls12Plus, Certificate::FromTestCAExpired, Fault::None, true,
       X509_V_ERR_CERT_HAS_EXPIRED,
       u"the server's certificate failed the check: certificate has expired", u"/CN=localhost",
       kTestCA, Raised::LibraryError},
      {"self-signed", Protocol::Tls12Plus, Certificate::SelfSigned, Fault::None, true,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       u"the server's certificate failed the check: self-signed certificate", u"/CN=localhost",
       u"/CN=localhost", Raised::LibraryError},
      {"versions refused", Protocol::Tls10Only, Certificate::FromTestCA, Fault::None, true, 0,
       u"the server answered with the alert \"protocol version\": the server and this build "
       u"share no TLS version or signature algorithm (this build offers TLS 1.2, TLS 1.3)",
       u"", u"", Raised::LibraryError},
      {"TLS 1.0 refused", Protocol::Tls12Plus, Certificate::FromTestCA, Fault::None, false, 0,
       u"the server answered with the alert \"protocol version\": the server and this build "
       u"share no TLS version or signature algorithm (this build offers TLS 1.0)",
       u"", u"", Raised::LibraryError},
      // An OpenSSL server on its defaults allows TLS 1.0 but has no signature algorithm of its
      // level for it.
      {"TLS 1.0 without a signature algorithm", Protocol::Defaults, Certificate::FromTestCA,
       Fault::None, false, 0,
       u"the server answered the client's hello with the alert \"internal error\": the server "
       u"and this build probably share no TLS version or signature algorithm (this build offers "
       u"TLS 1.0)",
       u"", u"", Raised::LibraryError},
      {"plain text", Protocol::Tls10Only, Certificate::SelfSigned, Fault::PlainText, false, 0,
       u"the server does not speak TLS on this port (its answer is no TLS record)", u"", u"",
       Raised::LibraryError},
      {"closed after the hello", Protocol::Tls10Only, Certificate::SelfSigned,
       Fault::CloseMidHandshake, false, 0,
       u"the server closed the connection without answering the client's hello: it may accept "
       u"none of the TLS versions offered (TLS 1.0)",
       u"", u"", Raised::EofViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer::Options options;
    options.protocol = c.protocol;
    options.certificate = c.certificate;
    options.fault = c.fault;
    options.plainText = "220 smtp.example ESMTP ready\r\n";
    TlsTestServer server(options);
    auto h = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
    h->SetPassThrough(false);
    h->SetHost(u"localhost");
    h->SetPort(server.Port());
    h->SetConnectTimeout(3000);
    h->SetReadTimeout(3000);
    if (c.verify) {
      h->SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
      h->SSLOptions().VerifyMode = {sslvrfPeer};
      h->SSLOptions().VerifyDepth = 10;
      h->SSLOptions().VerifyHostName = true;
      h->SSLOptions().RootCertFile = Utf8ToUtf16(caFile);
    }
    const auto start = std::chrono::steady_clock::now();
    try {
      h->Open();
      ADD_FAILURE() << "handshake succeeded";
    } catch (const EIdOpenSSLError& e) {
      // None of these waits for the read time-out: the failure is known at once.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
      // The message is the library's: the details travel in fields of their own.
      EXPECT_EQ(e.Message().rfind(std::u16string(RSSSLConnectError) + u"\r\n", 0), 0u) << e.what();
      if (c.raised == Raised::LibraryError) {
        EXPECT_EQ(std::u16string(e.ClassName()), u"EIdOSSLUnderlyingCryptoError");
        EXPECT_EQ(e.Message().rfind(std::u16string(RSSSLConnectError) + u"\r\nerror:", 0), 0u)
            << e.what();
        const auto* crypto = dynamic_cast<const EIdOSSLUnderlyingCryptoError*>(&e);
        ASSERT_NE(crypto, nullptr);
        EXPECT_NE(crypto->ErrorCode(), 0u);
      } else {
        EXPECT_EQ(std::u16string(e.ClassName()), u"EIdOSSLConnectError");
        EXPECT_EQ(e.Message(), std::u16string(RSSSLConnectError) + u"\r\n" + RSSSLEOFViolation);
        const auto* connect = dynamic_cast<const EIdOSSLConnectError*>(&e);
        ASSERT_NE(connect, nullptr);
        EXPECT_EQ(connect->ErrorCode(), SSL_ERROR_SYSCALL);
        EXPECT_EQ(connect->RetCode(), 0);
      }
      // Nothing of this failure stays queued to be blamed on the next call.
      EXPECT_EQ(ERR_peek_error(), 0u);
      const TIdSSLHandshakeFailure* f = e.HandshakeFailure();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->VerifyResult, c.verifyResult);
      EXPECT_EQ(f->Cause, c.cause) << Utf16ToUtf8(f->Cause);
      EXPECT_EQ(f->PeerSubject, c.subject) << Utf16ToUtf8(f->PeerSubject);
      EXPECT_EQ(f->PeerIssuer, c.issuer) << Utf16ToUtf8(f->PeerIssuer);
    }
    h->Close();
    EXPECT_TRUE(server.WaitDone());
    EXPECT_FALSE(server.HandshakeCompleted());
  }
}

// The cause in words for each reason the library gives: failures on versions or signature
// algorithms name the versions offered, the others keep their texts.
TEST(HandshakeFailureCauseTest, VersionsAndSignatureAlgorithmsNameTheVersionsOffered) {
  ASSERT_TRUE(LoadOpenSSLLibrary());
  const TIdSSLVersions all{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  const std::u16string share =
      u"the server and this build share no TLS version or signature algorithm (this build "
      u"offers TLS 1.0, TLS 1.1, TLS 1.2, TLS 1.3)";
  const std::u16string probably =
      u"the server and this build probably share no TLS version or signature algorithm (this "
      u"build offers TLS 1.0, TLS 1.1, TLS 1.2, TLS 1.3)";
  const auto alert = [](int code) { return SSL_AD_REASON_OFFSET + code; };
  struct Case {
    const char* name;
    int reason;
    bool answeringHello;
    std::u16string cause;
  };
  const Case cases[] = {
      {"protocol version", alert(SSL_AD_PROTOCOL_VERSION), true,
       u"the server answered with the alert \"protocol version\": " + share},
      {"protocol version later", alert(SSL_AD_PROTOCOL_VERSION), false,
       u"the server answered with the alert \"protocol version\": " + share},
      {"handshake failure", alert(SSL_AD_HANDSHAKE_FAILURE), true,
       u"the server answered the client's hello with the alert \"handshake failure\": " + probably},
      {"insufficient security", alert(SSL_AD_INSUFFICIENT_SECURITY), true,
       u"the server answered the client's hello with the alert \"insufficient security\": " +
           probably},
      {"internal error", alert(SSL_AD_INTERNAL_ERROR), true,
       u"the server answered the client's hello with the alert \"internal error\": " + probably},
      // Later in the handshake these alerts are about something else.
      {"handshake failure later", alert(SSL_AD_HANDSHAKE_FAILURE), false,
       u"the server ended the handshake with the alert \"handshake failure\""},
      {"internal error later", alert(SSL_AD_INTERNAL_ERROR), false,
       u"the server ended the handshake with the alert \"internal error\""},
      {"another alert", alert(SSL_AD_ACCESS_DENIED), true,
       u"the server ended the handshake with the alert \"access denied\""},
      {"unsupported protocol", SSL_R_UNSUPPORTED_PROTOCOL, true,
       u"the server chose a TLS version this build does not offer: " + share},
      {"version too low", SSL_R_VERSION_TOO_LOW, true,
       u"the server chose a TLS version this build does not offer: " + share},
      {"no protocols available", SSL_R_NO_PROTOCOLS_AVAILABLE, false,
       u"the TLS library's configuration allows none of the TLS versions this build offers: " +
           share},
      {"legacy signature", SSL_R_LEGACY_SIGALG_DISALLOWED_OR_UNSUPPORTED, false,
       u"the TLS library's security level refuses the signature of a TLS 1.0 or 1.1 handshake "
       u"(MD5 and SHA-1): " +
           share},
      {"no suitable signature algorithm", SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM, false,
       u"the TLS library found no signature algorithm that both sides accept: " + share},
      {"no shared signature algorithms", SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS, false,
       u"the TLS library found no signature algorithm that both sides accept: " + share},
      {"wrong signature type", SSL_R_WRONG_SIGNATURE_TYPE, false,
       u"the server signed with a signature algorithm this build does not accept: " + share},
      {"no TLS", SSL_R_WRONG_VERSION_NUMBER, true,
       u"the server does not speak TLS on this port (its answer is no TLS record)"},
      {"HTTP", SSL_R_HTTP_REQUEST, true,
       u"the server does not speak TLS on this port (its answer is no TLS record)"},
      {"nothing to add", SSL_R_DH_KEY_TOO_SMALL, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SSLHandshakeFailureCause(c.reason, c.answeringHello, all), c.cause)
        << Utf16ToUtf8(SSLHandshakeFailureCause(c.reason, c.answeringHello, all));
  }
  // The versions are the ones offered.
  EXPECT_EQ(SSLHandshakeFailureCause(SSL_R_UNSUPPORTED_PROTOCOL, true, {sslvTLSv1}),
            u"the server chose a TLS version this build does not offer: the server and this "
            u"build share no TLS version or signature algorithm (this build offers TLS 1.0)");
}

}  // namespace
