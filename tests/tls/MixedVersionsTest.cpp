// SPDX-License-Identifier: MIT
// A client that offers TLS 1.0 to 1.3 (the program's default, DAVOZAVEV_TLS_VERSIONS 1.0+)
// against real peers: `openssl s_server` children with the settings each case names, and the
// tests' own TLS server. A TLS 1.0-only peer is reached as it is by a TLS 1.0-only client; a
// peer on OpenSSL's defaults negotiates TLS 1.3, a TLS 1.2-only one TLS 1.2; and a TLS 1.2
// connection is held to the library's default security level, so that a TLS 1.2 peer that
// signs only with SHA-1 or sends a 1024-bit DH key is refused, while the same weaknesses in TLS
// 1.0 are accepted. A client whose cipher string puts the whole context at level 0 (what a
// context offering TLS 1.0 with TLS 1.2 was before) reaches every one of them: the refusals
// come from the level, not from the peers.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "base/SysUtils.h"
#include "support/OpenSSLServer.h"
#include "support/Process.h"
#include "support/TlsTestServer.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

const TIdSSLVersions kDefaultBuild{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
const char16_t kDefaultBuildText[] = u"TLS 1.0, TLS 1.1, TLS 1.2, TLS 1.3";
// The whole context at security level 0, whatever versions it offers.
const char16_t kLevel0[] = u"DEFAULT:@SECLEVEL=0";

// Diffie-Hellman parameters of 1024 bits (80 bits of security): public values, made once with
// `openssl dhparam 1024`.
const char kDh1024[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIGHAoGBAIUWeeWtZwPITkaTJoRvgw9jQX1GfFs+4BJpkj4M/TUS3c8053AmnDcd\n"
    "qWORVXyqUi/gnCyMpGCVKyWuilq6cZqZ8FhR87d2IUFQOKqjndC4GVphJYLqfwBM\n"
    "UlFDgJRKlq7f4enCZL6XugY9gj8lzbZrOz/Ws7ZLZMxZEt7VveF/AgEC\n"
    "-----END DH PARAMETERS-----\n";

// How one handshake of the client went.
struct Outcome {
  bool completed = false;
  std::string version;            // the client's negotiated version ("TLSv1.3") when completed
  std::u16string cause;           // the failure's cause in words, when it failed
  std::string error;              // the failure's message
  std::vector<int> verifyErrors;  // what the certificate check found, when it was made
};

struct Client {
  TIdSSLVersions versions = kDefaultBuild;
  std::u16string cipherList;  // empty: the library's
  std::string trustedCert;    // check the server's certificate against this one (and nothing else)
};

Client Offering(TIdSSLVersions versions) { return {versions, {}, {}}; }
Client AtLevel0() { return {kDefaultBuild, kLevel0, {}}; }
Client Checking(const std::string& trustedCert, bool atLevel0 = false) {
  return {kDefaultBuild, atLevel0 ? kLevel0 : u"", trustedCert};
}

Outcome Handshake(uint16_t port, const Client& client) {
  Outcome outcome;
  auto h = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
  h->SetPassThrough(false);
  h->SetHost(u"localhost");
  h->SetPort(port);
  h->SetConnectTimeout(3000);
  h->SetReadTimeout(3000);
  h->SSLOptions().SetSSLVersions(client.versions);
  h->SSLOptions().CipherList = client.cipherList;
  if (!client.trustedCert.empty()) {
    h->SSLOptions().VerifyMode = {sslvrfPeer};
    h->SSLOptions().VerifyDepth = 2;
    h->SSLOptions().RootCertFile = Utf8ToUtf16(client.trustedCert);
    // Every finding is noted and the certificate refused only by the library's verdict.
    h->OnVerifyPeer = [&outcome](bool ok, int32_t, int32_t error) {
      if (!ok) outcome.verifyErrors.push_back(error);
      return ok;
    };
  }
  try {
    h->Open();
    outcome.completed = true;
    outcome.version = Utf16ToUtf8(h->SSLSocket()->ProtocolVersion());
  } catch (const EIdOpenSSLError& e) {
    outcome.error = e.what();
    if (const TIdSSLHandshakeFailure* f = e.HandshakeFailure()) outcome.cause = f->Cause;
  }
  h->Close();
  return outcome;
}

class MixedVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (OpenSSLServer::Tool().empty()) GTEST_SKIP() << "no openssl tool";
    ASSERT_TRUE(LoadOpenSSLLibrary());
  }
};

TEST_F(MixedVersionsTest, EachPeerGetsItsNewestVersionAndNoWeakerTls12) {
  TempDir dir;
  const auto rsa2048 = OpenSSLServer::MakeCertificate(dir.path(), 2048);
  const auto rsa1024 = OpenSSLServer::MakeCertificate(dir.path(), 1024);
  const std::string dh1024 = dir.Write("dh1024.pem", kDh1024);
  const std::vector<std::string> cert = {"-cert", rsa2048.cert, "-key", rsa2048.key};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A TLS 1.0-only peer, with the notes' settings (docs: TLS 1.0 test peers).
  const std::vector<std::string> tls10 = {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"};
  const std::u16string offers = u" (this build offers " + std::u16string(kDefaultBuildText) + u")";
  struct Case {
    const char* name;
    std::vector<std::string> server;  // s_server's settings
    Client client;
    const char* version;     // negotiated; null: refused
    const char* errorText;   // in the client's error, when refused
    std::u16string cause;    // the failure's cause in words, when refused
    const char* serverSaid;  // in the server's output, when not null
  };
  const std::vector<std::string> sha1Only = {"-tls1_2", "-sigalgs", "RSA+SHA1", "-cipher",
                                             "DEFAULT:@SECLEVEL=0"};
  const std::vector<std::string> dh1024Tls12 = {
      "-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "-dhparam", dh1024};
  const std::vector<std::string> key1024 = {"-cert", rsa1024.cert, "-key", rsa1024.key};
  const std::u16string keyTooWeak =
      u"the server's certificate failed the check: EE certificate key too weak";
  const Case cases[] = {
      {"OpenSSL's defaults", cert, {}, "TLSv1.3", nullptr, u"", "CIPHER is TLS_"},
      {"TLS 1.2 only", with(cert, {"-tls1_2"}), {}, "TLSv1.2", nullptr, u"", nullptr},
      {"TLS 1.0 only", with(cert, tls10), {}, "TLSv1", nullptr, u"", nullptr},
      {"TLS 1.1 only",
       with(cert, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}),
       {},
       "TLSv1.1",
       nullptr,
       u"",
       nullptr},
      {"TLS 1.0 only, the client TLS 1.0 only", with(cert, tls10), Offering({sslvTLSv1}), "TLSv1",
       nullptr, u"", nullptr},
      // SHA-1 signatures: the hello offers none, as a client on the library's defaults.
      {"TLS 1.2 signing with SHA-1 only",
       with(cert, sha1Only),
       {},
       nullptr,
       "alert handshake failure",
       u"the server answered the client's hello with the alert \"handshake failure\": the "
       u"server and this build probably share no TLS version or signature algorithm" +
           offers,
       "no shared signature algorithms"},
      {"TLS 1.2 signing with SHA-1 only, client at level 0", with(cert, sha1Only), AtLevel0(),
       "TLSv1.2", nullptr, u"", nullptr},
      // TLS 1.0 always signs with MD5 and SHA-1.
      {"TLS 1.0 signing with MD5 and SHA-1", with(cert, tls10), {}, "TLSv1", nullptr, u"", nullptr},
      // A key the library's level refuses is no matter of versions: no cause to add.
      {"TLS 1.2 with a 1024-bit DH key",
       with(cert, dh1024Tls12),
       {},
       nullptr,
       "dh key too small",
       u"",
       nullptr},
      {"TLS 1.2 with a 1024-bit DH key, client at level 0", with(cert, dh1024Tls12), AtLevel0(),
       "TLSv1.2", nullptr, u"", nullptr},
      {"TLS 1.0 with a 1024-bit DH key",
       with(cert, {"-tls1", "-cipher", "DHE-RSA-AES128-SHA:@SECLEVEL=0", "-dhparam", dh1024}),
       {},
       "TLSv1",
       nullptr,
       u"",
       nullptr},
      // The certificate's key is the certificate check's to judge, at the context's level.
      {"TLS 1.2 with a 1024-bit RSA key, not checked",
       with(key1024, {"-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0"}),
       {},
       "TLSv1.2",
       nullptr,
       u"",
       nullptr},
      {"TLS 1.2 with a 1024-bit RSA key, checked",
       with(key1024, {"-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0"}), Checking(rsa1024.cert),
       nullptr, "certificate verify failed", keyTooWeak, nullptr},
      {"TLS 1.2 with a 1024-bit RSA key, checked at level 0",
       with(key1024, {"-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0"}), Checking(rsa1024.cert, true),
       "TLSv1.2", nullptr, u"", nullptr},
      // The certificate check is made at the context's level in TLS 1.0 too: no security
      // callback takes part in it.
      {"TLS 1.0 with a 1024-bit RSA key, checked", with(key1024, tls10), Checking(rsa1024.cert),
       nullptr, "certificate verify failed", keyTooWeak, nullptr},
      {"TLS 1.0 with a 1024-bit RSA key, not checked",
       with(key1024, tls10),
       {},
       "TLSv1",
       nullptr,
       u"",
       nullptr},
      // An OpenSSL server on its defaults has no signature algorithm for TLS 1.0 (the issue's
      // "internal error").
      {"OpenSSL's defaults, the client TLS 1.0 only", cert, Offering({sslvTLSv1}), nullptr,
       "alert internal error",
       u"the server answered the client's hello with the alert \"internal error\": the server "
       u"and this build probably share no TLS version or signature algorithm (this build offers "
       u"TLS 1.0)",
       "no suitable signature algorithm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSSLServer server(c.server);
    ASSERT_TRUE(server.Listening()) << server.Output(0);
    const Outcome outcome = Handshake(server.Port(), c.client);
    const std::string said = server.Output();
    SCOPED_TRACE(said);
    if (c.version) {
      EXPECT_TRUE(outcome.completed) << outcome.error << " / " << Utf16ToUtf8(outcome.cause);
      EXPECT_EQ(outcome.version, c.version);
    } else {
      EXPECT_FALSE(outcome.completed) << outcome.version;
      EXPECT_NE(outcome.error.find(c.errorText), std::string::npos) << outcome.error;
      EXPECT_EQ(outcome.cause, c.cause) << Utf16ToUtf8(outcome.cause);
    }
    if (c.serverSaid) {
      EXPECT_NE(said.find(c.serverSaid), std::string::npos);
    }
    if (!c.client.trustedCert.empty()) {
      // The key is the one thing the check can find wrong (66: EE certificate key too weak).
      const bool tooWeak = !outcome.completed;
      EXPECT_EQ(outcome.verifyErrors,
                tooWeak ? std::vector<int>{X509_V_ERR_EE_KEY_TOO_SMALL} : std::vector<int>{});
    }
  }
}

// What the client's hello offers: at the library's level, no SHA-1 signature scheme, as a
// client on the library's defaults; a context at level 0 offers them.
TEST_F(MixedVersionsTest, TheHelloOffersWhatTheLibrarysLevelAllows) {
  TempDir dir;
  const auto rsa2048 = OpenSSLServer::MakeCertificate(dir.path(), 2048);
  const auto offered = [&](const Client& client) {
    OpenSSLServer server({"-cert", rsa2048.cert, "-key", rsa2048.key});
    EXPECT_TRUE(server.Listening()) << server.Output(0);
    const Outcome outcome = Handshake(server.Port(), client);
    EXPECT_EQ(outcome.version, "TLSv1.3") << outcome.error;
    const std::string said = server.Output();
    const size_t at = said.find("\nSignature Algorithms: ");
    EXPECT_NE(at, std::string::npos) << said;
    return at == std::string::npos ? std::string()
                                   : said.substr(at + 1, said.find('\n', at + 1) - at - 1);
  };
  const std::string atDefault = offered({});
  EXPECT_NE(atDefault.find("RSA+SHA256"), std::string::npos) << atDefault;
  EXPECT_EQ(atDefault.find("SHA1"), std::string::npos) << atDefault;
  EXPECT_EQ(offered(Offering({sslvTLSv1_2, sslvTLSv1_3})), atDefault);
  const std::string atLevel0 = offered(AtLevel0());
  EXPECT_NE(atLevel0.find("RSA+SHA1"), std::string::npos) << atLevel0;
}

// The tests' own TLS servers: TLS 1.0 only, and OpenSSL's defaults.
TEST_F(MixedVersionsTest, TheTestServersNegotiateTheirNewestVersion) {
  for (const auto& [protocol, version] :
       {std::pair{TlsTestServer::Protocol::Tls10Only, "TLSv1"},
        std::pair{TlsTestServer::Protocol::Defaults, "TLSv1.3"},
        std::pair{TlsTestServer::Protocol::Tls12Plus, "TLSv1.3"}}) {
    SCOPED_TRACE(version);
    TlsTestServer::Options options;
    options.protocol = protocol;
    TlsTestServer server(options);
    const Outcome outcome = Handshake(server.Port(), {});
    EXPECT_TRUE(outcome.completed) << outcome.error;
    EXPECT_EQ(outcome.version, version);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.NegotiatedVersion(), version);
  }
}

}  // namespace
