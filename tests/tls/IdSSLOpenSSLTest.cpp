// SPDX-License-Identifier: MIT
#include "tls/IdSSLOpenSSL.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/SysUtils.h"
#include "support/Process.h"
#include "support/ScriptedServer.h"
#include "support/TlsTestServer.h"
#include "transport/IdComponent.h"
#include "transport/IdGlobal.h"
#include "transport/IdStack.h"

namespace {

// Keeps the socket stack alive for tests that raise socket errors.
class WithStack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadOpenSSLLibrary());
    holder_ = MakeComponent<TIdComponent>();
  }
  std::unique_ptr<TIdComponent> holder_;
};
using TIdSSLContextTest = WithStack;
using SSLFailureTableTest = WithStack;

std::u16string LibraryText(unsigned long code) {
  char buf[160];
  ERR_error_string_n(code, buf, sizeof buf);
  return Utf8ToUtf16(buf);
}

TEST(TIdSSLOptionsTest, DefaultsAndSetters) {
  TIdSSLOptions o;
  EXPECT_EQ(o.Method(), sslvTLSv1);
  EXPECT_EQ(o.SSLVersions(), TIdSSLVersions{sslvTLSv1});
  EXPECT_EQ(o.Mode, sslmUnassigned);
  EXPECT_TRUE(o.VerifyMode.Empty());
  EXPECT_EQ(o.VerifyDepth, 0);
  EXPECT_TRUE(o.CipherList.empty());

  o.SetMethod(sslvTLSv1_2);
  EXPECT_EQ(o.SSLVersions(), TIdSSLVersions{sslvTLSv1_2});
  o.SetMethod(sslvSSLv23);
  EXPECT_EQ(o.SSLVersions(),
            (TIdSSLVersions{sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2}));
  o.SetSSLVersions({sslvTLSv1_1});
  EXPECT_EQ(o.Method(), sslvTLSv1_1);
  o.SetSSLVersions({sslvTLSv1, sslvTLSv1_2});
  EXPECT_EQ(o.Method(), sslvSSLv23);
}

// What a context made from the options asks of the library.
TEST_F(TIdSSLContextTest, StatesItsOwnProtocolRange) {
  struct Case {
    const char* name;
    TIdSSLVersion method;
    TIdSSLVersions versions;
    long minVersion, maxVersion;
    uint64_t noOptions;
    // The security level: the library's (as a fresh context has it, with the library's
    // callback), 0 for the whole context (old versions only), or the library's with the
    // callback that lowers it for old versions' connections (old versions beside current ones).
    enum { Library, Zero, Mixed } security;
  };
  const uint64_t allNo = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2;
  const Case cases[] = {
      {"defaults: TLS 1.0 only",
       sslvTLSv1,
       {sslvTLSv1},
       TLS1_VERSION,
       TLS1_VERSION,
       SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2,
       Case::Zero},
      {"TLS 1.2 only",
       sslvTLSv1_2,
       {sslvTLSv1_2},
       TLS1_2_VERSION,
       TLS1_2_VERSION,
       SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1,
       Case::Library},
      {"TLS 1.1",
       sslvTLSv1_1,
       {sslvTLSv1_1},
       TLS1_1_VERSION,
       TLS1_1_VERSION,
       SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_2,
       Case::Zero},
      {"negotiated 1.0 to 1.2 without 1.1",
       sslvSSLv23,
       {sslvTLSv1, sslvTLSv1_2},
       TLS1_VERSION,
       TLS1_2_VERSION,
       SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_1,
       Case::Mixed},
      {"the program's default: 1.0 and later",
       sslvSSLv23,
       {sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3},
       TLS1_VERSION,
       TLS1_3_VERSION,
       SSL_OP_NO_SSLv3,
       Case::Mixed},
      {"TLS 1.2 and later",
       sslvSSLv23,
       {sslvTLSv1_2, sslvTLSv1_3},
       TLS1_2_VERSION,
       TLS1_3_VERSION,
       SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1,
       Case::Library},
      {"negotiated, nothing usable",
       sslvSSLv23,
       {sslvSSLv2},
       SSL3_VERSION,
       TLS1_2_VERSION,
       allNo,
       Case::Library},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdSSLContext context;
    context.Method = c.method;
    context.SSLVersions = c.versions;
    context.InitContext();
    SSL_CTX* ctx = context.Context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(context.Mode, sslmClient);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), c.minVersion);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), c.maxVersion);
    EXPECT_EQ(SSL_CTX_get_options(ctx) & allNo, c.noOptions);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> fresh(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
    ASSERT_GT(SSL_CTX_get_security_level(fresh.get()), 0);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx),
              c.security == Case::Zero ? 0 : SSL_CTX_get_security_level(fresh.get()));
    EXPECT_EQ(SSL_CTX_get_security_callback(ctx) == SSL_CTX_get_security_callback(fresh.get()),
              c.security != Case::Mixed);
    // No verification unless asked for: any certificate is accepted.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
    EXPECT_NE(SSL_CTX_get_mode(ctx) & SSL_MODE_AUTO_RETRY, 0u);
  }
}

TEST_F(TIdSSLContextTest, RefusalsAndVerification) {
  {
    TIdSSLContext context;
    context.Method = sslvSSLv2;
    context.SSLVersions = {sslvSSLv2};
    try {
      context.InitContext();
      FAIL() << "no exception";
    } catch (const EIdOSSLGetMethodError& e) {
      EXPECT_EQ(e.Message(), u"SSL メソッドの取得でエラーが発生しました。");
      EXPECT_EQ(std::u16string(e.ClassName()), u"EIdOSSLGetMethodError");
    }
  }
  {
    TIdSSLContext context;
    context.CipherList = u"NO-SUCH-CIPHER";
    try {
      context.InitContext();
      FAIL() << "no exception";
    } catch (const EIdOSSLSettingCipherError& e) {
      EXPECT_EQ(e.Message(), u"SetCipher が失敗しました。");
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // The system's trusted certificates (a bundle file whose loading costs noticeable time) are
  // read only for a context that verifies peers.
  const auto trusted = [](TIdSSLContext& c) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(c.Context())));
  };
  {
    TIdSSLContext context;
    context.InitContext();
    EXPECT_EQ(trusted(context), 0);
  }
  {
    TIdSSLContext context;
    context.VerifyMode = {sslvrfPeer};
    context.VerifyDepth = 3;
    context.CipherList = u"AES128-SHA";
    context.InitContext();
    EXPECT_EQ(SSL_CTX_get_verify_mode(context.Context()), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_depth(context.Context()), 3);
    std::error_code ec;
    if (std::filesystem::file_size(X509_get_default_cert_file(), ec) > 0 && !ec) {
      EXPECT_GT(trusted(context), 0);
    }
  }
}

// A certificate and its key encrypted with a password, in files of their own.
class EncryptedKeyFiles {
 public:
  EncryptedKeyFiles() {
    dir_ = std::filesystem::temp_directory_path() /
           ("davozavev-key-" + std::to_string(::getpid()) + "-" +
            std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("client.example"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    if (FILE* f = std::fopen(CertFile().c_str(), "w")) {
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
    if (FILE* f = std::fopen(KeyFile().c_str(), "w")) {
      PEM_write_PrivateKey(f, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                           const_cast<char*>(kPassword));
      std::fclose(f);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~EncryptedKeyFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string CertFile() const { return (dir_ / "cert.pem").string(); }
  std::string KeyFile() const { return (dir_ / "key.pem").string(); }
  static constexpr const char* kPassword = "geheim";

 private:
  std::filesystem::path dir_;
};

// An encrypted key file is opened with the password that the handler's events give; the Ex
// event, when assigned, is the one asked.
TEST_F(TIdSSLContextTest, EncryptedKeyFileTakesThePasswordFromTheHandler) {
  EncryptedKeyFiles files;
  struct Case {
    const char* name;
    const char16_t* password;    // from OnGetPassword; null: unassigned
    const char16_t* passwordEx;  // from OnGetPasswordEx; null: unassigned
    bool loads;
  };
  const Case cases[] = {
      {"no event", nullptr, nullptr, false},
      {"right password", u"geheim", nullptr, true},
      {"wrong password", u"falsch", nullptr, false},
      {"Ex event first", u"falsch", u"geheim", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
    std::vector<bool> exAsked;
    if (c.password) {
      h->OnGetPassword = [&](std::u16string& p) { p = c.password; };
    }
    if (c.passwordEx) {
      h->OnGetPasswordEx = [&](TIdSSLIOHandlerSocketOpenSSL* sender, std::u16string& p,
                               bool isWrite) {
        EXPECT_EQ(sender, h.get());
        exAsked.push_back(isWrite);
        p = c.passwordEx;
      };
    }
    TIdSSLContext context;
    context.Parent = h.get();
    context.CertFile = Utf8ToUtf16(files.CertFile());
    context.KeyFile = Utf8ToUtf16(files.KeyFile());
    if (c.loads) {
      EXPECT_NO_THROW(context.InitContext());
    } else {
      try {
        context.InitContext();
        FAIL() << "key loaded";
      } catch (const EIdOpenSSLAPICryptoError& e) {
        EXPECT_EQ(e.Message().rfind(std::u16string(RSSSLLoadingKeyError) + u"\r\n", 0), 0u);
      }
    }
    if (c.passwordEx) {
      EXPECT_EQ(exAsked, std::vector<bool>{false});
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// The one mapping from a failed TLS call to an exception.
TEST_F(SSLFailureTableTest, MapsEveryClassification) {
  enum class Queue { Empty, SslError };
  struct Case {
    const char* name;
    TIdSSLErrorClass errorClass;
    const char16_t* message;
    int32_t ret, classification;
    Queue queue;
    const char16_t* expectedClass;
    const char16_t* expectedText;  // null: M + CR LF + library text (queued error or C)
    int32_t socketError;
  };
  const Case cases[] = {
      {"SSL error with queued error", TIdSSLErrorClass::Connect, RSSSLConnectError, -1,
       SSL_ERROR_SSL, Queue::SslError, u"EIdOSSLUnderlyingCryptoError", nullptr, 0},
      {"system call with queued error", TIdSSLErrorClass::Connect, RSSSLConnectError, -1,
       SSL_ERROR_SYSCALL, Queue::SslError, u"EIdOSSLUnderlyingCryptoError", nullptr, 0},
      {"EOF against the protocol", TIdSSLErrorClass::Connect, RSSSLConnectError, 0,
       SSL_ERROR_SYSCALL, Queue::Empty, u"EIdOSSLConnectError",
       u"SSL で接続する際にエラーが発生しました。\r\nプロトコルに違反する EOF が検出されました", 0},
      {"EOF, no message of the call", TIdSSLErrorClass::APISSL, u"", 0, SSL_ERROR_SYSCALL,
       Queue::Empty, u"EIdOpenSSLAPISSLError", u"プロトコルに違反する EOF が検出されました", 0},
      {"other classification", TIdSSLErrorClass::FDSet, RSSSLFDSetError, 0, SSL_ERROR_WANT_READ,
       Queue::Empty, u"EIdOSSLFDSetError", nullptr, 0},
      {"binding", TIdSSLErrorClass::DataBinding, RSSSLDataBindingError, 0, SSL_ERROR_ZERO_RETURN,
       Queue::Empty, u"EIdOSSLDataBindingError", nullptr, 0},
      {"socket failure", TIdSSLErrorClass::Connect, RSSSLConnectError, -1, SSL_ERROR_SYSCALL,
       Queue::Empty, u"EIdSocketError", nullptr, 10060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    unsigned long queued = 0;
    if (c.queue == Queue::SslError) {
      ERR_raise(ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL);
      queued = ERR_peek_error();
    }
    try {
      RaiseSSLError(c.errorClass, c.message, c.ret, c.classification, c.socketError);
      FAIL() << "returned";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(std::u16string(e.ClassName()), c.expectedClass);
      EXPECT_EQ(e.LastError(), c.socketError);
    } catch (const EIdOpenSSLAPICryptoError& e) {
      EXPECT_EQ(std::u16string(e.ClassName()), c.expectedClass);
      EXPECT_EQ(e.ErrorCode(), queued);
      EXPECT_EQ(e.Message(), std::u16string(c.message) + u"\r\n" + LibraryText(queued));
    } catch (const EIdOpenSSLAPISSLError& e) {
      EXPECT_EQ(std::u16string(e.ClassName()), c.expectedClass);
      EXPECT_EQ(e.ErrorCode(), c.classification);
      EXPECT_EQ(e.RetCode(), c.ret);
      if (c.expectedText) {
        EXPECT_EQ(e.Message(), c.expectedText);
      } else {
        EXPECT_EQ(e.Message(), std::u16string(c.message) + u"\r\n" + LibraryText(c.classification));
      }
    }
    // A failure leaves nothing behind to be blamed on the next call.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace

// ---- The handler over real connections ---------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A handler set up the way the SMTP client sets it up for implicit TLS.
std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeTlsHandler(uint16_t port,
                                                             int32_t readTimeoutMs = 3000,
                                                             const char16_t* host = u"localhost") {
  auto h = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
  h->SetPassThrough(false);
  h->SetHost(host);
  h->SetPort(port);
  h->SetConnectTimeout(3000);
  h->SetReadTimeout(readTimeoutMs);
  return h;
}

TEST(TIdSSLIOHandlerTest, DefaultsAreTls10WithoutVerification) {
  auto h = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
  EXPECT_TRUE(h->PassThrough());
  EXPECT_FALSE(h->IsPeer());
  EXPECT_EQ(h->SSLContext(), nullptr);
  EXPECT_EQ(h->SSLSocket(), nullptr);
  EXPECT_EQ(h->SSLOptions().Method(), sslvTLSv1);
  EXPECT_TRUE(h->SSLOptions().VerifyMode.Empty());
}

// Whatever certificate the server shows, the handshake succeeds at TLS 1.0, the server learns
// the host name, and an SMTP dialogue runs over the connection.
TEST(TIdSSLIOHandlerTest, HandshakeAtTls10WithAnyCertificate) {
  for (auto certificate :
       {TlsTestServer::Certificate::SelfSigned, TlsTestServer::Certificate::Expired,
        TlsTestServer::Certificate::WrongName}) {
    SCOPED_TRACE(static_cast<int>(certificate));
    ScriptedServer smtp;
    TlsTestServer::Options options;
    options.certificate = certificate;
    options.session = [&](TestChannel& channel) { smtp.RunDialogue(channel); };
    TlsTestServer server(options);

    auto h = MakeTlsHandler(server.Port());
    std::vector<std::u16string> status;
    h->OnStatusInfo = [&](const std::u16string& msg) { status.push_back(msg); };
    h->Open();
    ASSERT_NE(h->SSLSocket(), nullptr);
    EXPECT_FALSE(h->PassThrough());
    EXPECT_EQ(h->ReadLnWait().substr(0, 4), u"220 ");
    h->WriteLn(u"QUIT");
    EXPECT_EQ(h->ReadLnWait().substr(0, 4), u"221 ");
    h->Close();

    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.NegotiatedVersion(), "TLSv1");
    EXPECT_EQ(server.ServerName(), "localhost");
    EXPECT_EQ(smtp.Transcript(), std::vector<std::string>{"QUIT"});
    // The library's own progress reports come first, then the negotiated cipher.
    const auto cipher = std::find_if(status.begin(), status.end(), [](const std::u16string& s) {
      return s.rfind(u"Cipher: name = ", 0) == 0;
    });
    ASSERT_NE(cipher, status.end());
    const std::string text = Utf16ToUtf8(*cipher);
    EXPECT_TRUE(text.find("; description = ") != std::string::npos &&
                text.find("; bits = ") != std::string::npos &&
                text.find("; version = TLSv1") != std::string::npos && text.ends_with("; "))
        << text;
    EXPECT_GT(cipher - status.begin(), 0);
  }
}

// The server learns the name to present itself under: the host of URIToCheck when one is set,
// else the host connected to, whatever that is (an address too).
TEST(TIdSSLIOHandlerTest, ServerNameIndicationNamesTheHost) {
  struct Case {
    const char16_t* host;
    const char16_t* uriToCheck;
    const char* serverName;
  };
  const Case cases[] = {
      {u"127.0.0.1", u"", "127.0.0.1"},
      {u"localhost", u"", "localhost"},
      {u"127.0.0.1", u"smtps://user@mail.example:465/inbox", "mail.example"},
      {u"127.0.0.1", u"mail.example", "mail.example"},
      {u"127.0.0.1", u"https://[::1]:443/", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(std::u16string(c.host) + u" " + c.uriToCheck));
    TlsTestServer server;
    auto h = MakeTlsHandler(server.Port(), 3000, c.host);
    h->SetURIToCheck(c.uriToCheck);
    h->Open();
    h->Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_TRUE(server.ServerNameSent());
    EXPECT_EQ(server.ServerName(), c.serverName);
  }
}

// With the host name checked, the certificate must name the host the handler connects to (or
// the host of URIToCheck): an IP address or a DNS name in its subject alternative names.
TEST(TIdSSLIOHandlerTest, VerifiedCertificateMustNameTheHost) {
  TempDir dir;
  const std::string caFile = dir.Write("ca.pem", TlsTestServer::TestCAPem());
  struct Case {
    const char* name;
    const char16_t* uriToCheck;
    TlsTestServer::Certificate certificate;
    bool verifyHostName;
    bool accepted;
  };
  const Case cases[] = {
      {"IP address named", u"", TlsTestServer::Certificate::FromTestCA, true, true},
      {"DNS name named", u"smtps://localhost:465", TlsTestServer::Certificate::FromTestCA, true,
       true},
      {"DNS name not named", u"smtps://smtp.example.org", TlsTestServer::Certificate::FromTestCA,
       true, false},
      {"issued for another host", u"", TlsTestServer::Certificate::FromTestCAWrongName, true,
       false},
      {"name not checked", u"", TlsTestServer::Certificate::FromTestCAWrongName, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer::Options options;
    options.protocol = TlsTestServer::Protocol::Tls12Plus;
    options.certificate = c.certificate;
    TlsTestServer server(options);
    auto h = MakeTlsHandler(server.Port(), 3000, u"127.0.0.1");
    h->SetURIToCheck(c.uriToCheck);
    h->SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
    h->SSLOptions().VerifyMode = {sslvrfPeer};
    h->SSLOptions().VerifyDepth = 10;
    h->SSLOptions().VerifyHostName = c.verifyHostName;
    h->SSLOptions().RootCertFile = Utf8ToUtf16(caFile);
    if (c.accepted) {
      EXPECT_NO_THROW(h->Open());
    } else {
      EXPECT_THROW(h->Open(), EIdOSSLUnderlyingCryptoError);
    }
    h->Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.HandshakeCompleted(), c.accepted);
  }
}

// With peer verification asked for, OnVerifyPeer has the last word on a certificate the library
// cannot verify (self-signed here); a refusal ends the handshake with the library's alert.
TEST(TIdSSLIOHandlerTest, VerifyPeerEventDecidesOnTheCertificate) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    TlsTestServer server;
    auto h = MakeTlsHandler(server.Port());
    h->SSLOptions().VerifyMode = {sslvrfPeer};
    struct Call {
      bool ok;
      int32_t depth, error;
    };
    std::vector<Call> calls;
    h->OnVerifyPeer = [&](bool ok, int32_t depth, int32_t error) {
      calls.push_back({ok, depth, error});
      return accept;
    };
    std::vector<std::u16string> alerts;
    h->OnStatusInfoEx = [&](TIdSSLIOHandlerSocketOpenSSL* sender, const SSL*, int32_t where,
                            int32_t, const std::u16string& type, const std::u16string& msg) {
      EXPECT_EQ(sender, h.get());
      if (where & SSL_CB_ALERT) alerts.push_back(type + u" " + msg);
    };
    if (accept) {
      EXPECT_NO_THROW(h->Open());
      EXPECT_TRUE(alerts.empty());
    } else {
      EXPECT_THROW(h->Open(), EIdOSSLUnderlyingCryptoError);
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].rfind(u"fatal ", 0), 0u) << Utf16ToUtf8(alerts[0]);
    }
    h->Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.HandshakeCompleted(), accept);
    ASSERT_FALSE(calls.empty());
    EXPECT_FALSE(calls.front().ok);
    EXPECT_EQ(calls.front().depth, 0);
    EXPECT_EQ(calls.front().error, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  }
}

// A server that does not answer the handshake: the wait ends with the read time-out, not later.
TEST(TIdSSLIOHandlerTest, SilentServersTimeOutTheHandshake) {
  for (auto fault : {TlsTestServer::Fault::PlainSilent, TlsTestServer::Fault::StopMidHandshake}) {
    SCOPED_TRACE(static_cast<int>(fault));
    TlsTestServer::Options options;
    options.fault = fault;
    TlsTestServer server(options);
    auto h = MakeTlsHandler(server.Port(), 500);
    const auto start = Clock::now();
    try {
      h->Open();
      FAIL() << "handshake succeeded";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), Id_WSAETIMEDOUT);
    }
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 2500);
    h->Close();
    EXPECT_EQ(server.Connections(), 1);
  }
}

// The peer's close-notify while a reply is awaited: the read gives 0 and the connection counts
// as closed.
TEST(TIdSSLIOHandlerTest, CloseNotifyFromThePeerEndsTheConnection) {
  TlsTestServer::Options options;
  options.fault = TlsTestServer::Fault::CloseNotify;
  options.plainText = "220 ready\r\n";
  options.closeNotifyAfter = options.plainText.size();
  {
    TlsTestServer server(options);
    auto h = MakeTlsHandler(server.Port());
    h->Open();
    uint8_t buf[64];
    ASSERT_TRUE(h->Readable(2000));
    EXPECT_EQ(h->SSLSocket()->Recv(buf, sizeof buf), 11);
    ASSERT_TRUE(h->Readable(2000));
    EXPECT_EQ(h->SSLSocket()->Recv(buf, sizeof buf), 0);
  }
  {
    TlsTestServer server(options);
    auto h = MakeTlsHandler(server.Port());
    h->Open();
    EXPECT_EQ(h->ReadLnWait(), u"220 ready");
    EXPECT_THROW(h->ReadLnWait(), EIdConnClosedGracefully);
    EXPECT_TRUE(h->ClosedGracefully());
    EXPECT_FALSE(h->Connected());
  }
}

// Bytes the library has decrypted but not handed out yet make the handler readable without a
// wait on the socket.
TEST(TIdSSLIOHandlerTest, ReadableSeesDataBufferedInsideTheLibrary) {
  TlsTestServer::Options options;
  options.session = [](TestChannel& channel) {
    channel.WriteAll("hello");
    char buf[16];
    channel.Read(buf, sizeof buf, 3000);
  };
  TlsTestServer server(options);
  auto h = MakeTlsHandler(server.Port());
  h->Open();
  ASSERT_TRUE(h->Readable(2000));
  uint8_t one;
  ASSERT_EQ(h->SSLSocket()->Recv(&one, 1), 1);
  EXPECT_EQ(h->SSLSocket()->Pending(), 4);
  const auto start = Clock::now();
  EXPECT_TRUE(h->Readable(1000));
  EXPECT_LT(MsSince(start), 500);
  h->Close();
}

// Close and destruction of a connected handler both say goodbye with close-notify.
TEST(TIdSSLIOHandlerTest, CloseAndDestructionSendCloseNotify) {
  for (bool viaClose : {true, false}) {
    SCOPED_TRACE(viaClose ? "Close" : "destruction");
    TlsTestServer server;
    auto h = MakeTlsHandler(server.Port());
    h->Open();
    h->WriteLn(u"QUIT");
    if (viaClose) {
      h->Close();
      EXPECT_EQ(h->SSLSocket(), nullptr);
      EXPECT_EQ(h->SSLContext(), nullptr);
    } else {
      h.reset();
    }
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Received(), "QUIT\r\n");
    EXPECT_TRUE(server.ClientSentCloseNotify());
  }
}

// Writing to a peer that has dropped the connection is an error to report, not a signal that
// ends the process (the library writes to the socket itself).
TEST(TIdSSLIOHandlerTest, WritingAfterThePeerResetRaises) {
  TlsTestServer::Options options;
  options.session = [](TestChannel& channel) { channel.Reset(); };
  TlsTestServer server(options);
  auto h = MakeTlsHandler(server.Port());
  h->Open();
  ASSERT_TRUE(server.WaitDone());
  bool raised = false;
  for (int i = 0; i < 50 && !raised; ++i) {
    try {
      h->WriteLn(std::u16string(1000, u'x'));
    } catch (const EIdException&) {
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
}

// A peer that stops reading: once the socket's buffers are full, a write gives up with the
// time-out error, as a plain socket write would, within the time-out counted from the write's
// last progress (the buffers fill in moments, then nothing moves). A send time-out that started
// again with every piece the kernel took kept the write going two or three times as long.
TEST(TIdSSLIOHandlerTest, WriteToAPeerThatStopsReadingTimesOutOnceNothingMoves) {
  constexpr int32_t kTimeoutMs = 1000;
  TlsTestServer::Options options;
  options.session = [](TestChannel& channel) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // The client has gone by now, leaving unread data: no close-notify into a reset connection.
    channel.Close(false);
  };
  TlsTestServer server(options);
  // The handshake may take the server a while (its key is made on first use); the short
  // time-out is for the writes, set as the handler itself sets it at the connect.
  auto h = MakeTlsHandler(server.Port());
  h->Open();
  h->SetReadTimeout(kTimeoutMs);
  GStack->SetSocketOption(h->Binding()->Handle(), Id_SOL_SOCKET, Id_SO_SNDTIMEO, kTimeoutMs);
  const TIdBytes chunk(1 << 20, 'x');
  int32_t error = 0;
  Clock::time_point start;
  for (int i = 0; i < 200 && error == 0; ++i) {
    start = Clock::now();
    try {
      h->Write(chunk);
    } catch (const EIdSocketError& e) {
      error = e.LastError();
    }
  }
  const auto elapsed = MsSince(start);
  EXPECT_EQ(error, Id_WSAETIMEDOUT);
  EXPECT_GE(elapsed, kTimeoutMs - 50);
  EXPECT_LT(elapsed, kTimeoutMs * 9 / 5);  // a restarted wait takes twice as long
  // A peer that takes no more bytes takes no close-notify either: closing does not wait for
  // it a second time.
  const Clock::time_point closing = Clock::now();
  h->Close();
  EXPECT_LT(MsSince(closing), kTimeoutMs / 2);
}

// A peer that reads slowly but steadily, as a server behind a slow link does. A write that keeps
// moving is not cut by the write time-out however long it lasts, and the last bytes' way to the
// peer does not count against the wait for its answer; a crawl is ended by the low-speed limit.
// The buffers are fixed so that what the system takes at once is far less than the write: grown
// on their own, they would swallow it whole.
TEST(TIdSSLIOHandlerTest, SlowButSteadyPeerGetsTheWholeWrite) {
  constexpr int32_t kTimeoutMs = 1000;  // the write time-out and the read time-out
  struct Case {
    const char* name;
    size_t chunk;  // the peer reads this much...
    int periodMs;  // ...then pauses this long
    size_t bytes;  // written in one write
    int32_t lowSpeedBytes, lowSpeedMs;
    const char16_t* error;  // expected EIdSessionTimeout message, nullptr: all delivered
  } const cases[] = {
      // About 640 KB/s: the write lasts well over the time-out.
      {"steady", 32 << 10, 50, 1536 << 10, 0, 0, nullptr},
      // About 80 KB/s: the last bytes still travel for longer than the read time-out after
      // the write has returned.
      {"slow, answer after the last bytes", 8 << 10, 100, 256 << 10, 0, 0, nullptr},
      // About 20 KB/s against at least 128 KiB in 2 s: moving, but too slow.
      {"crawl", 2 << 10, 100, 1536 << 10, 128 << 10, 2000, RSSendTooSlow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> received{0};
    std::atomic<bool> clientDone{false};  // the closed client's unsent bytes are not waited for
    TlsTestServer::Options options;
    options.receiveBuffer = 8 << 10;
    options.session = [&](TestChannel& channel) {
      std::vector<char> buffer(c.chunk);
      size_t total = 0;
      while (total < c.bytes && !clientDone) {
        for (size_t period = 0; period < c.chunk && total < c.bytes;) {
          const ssize_t n = channel.Read(buffer.data(), c.chunk - period, 3000);
          if (n <= 0) return;  // the client gave up
          period += static_cast<size_t>(n);
          total += static_cast<size_t>(n);
          received = total;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.periodMs));
      }
      channel.WriteAll("250 ok\r\n");
      char end;
      channel.Read(&end, 1, 3000);
    };
    TlsTestServer server(options);
    auto h = MakeTlsHandler(server.Port());
    h->Open();
    h->SetReadTimeout(kTimeoutMs);
    GStack->SetSocketOption(h->Binding()->Handle(), Id_SOL_SOCKET, Id_SO_SNDBUF, 256 << 10);
    if (c.lowSpeedBytes > 0) h->SetSendLowSpeedLimit(c.lowSpeedBytes, c.lowSpeedMs);
    const auto start = Clock::now();
    try {
      h->Write(TIdBytes(c.bytes, 'x'));
      EXPECT_EQ(c.error, nullptr) << "write ended after " << MsSince(start) << " ms";
      if (c.error == nullptr) {
        EXPECT_EQ(h->ReadLn(), u"250 ok");
        EXPECT_FALSE(h->ReadLnTimedout()) << MsSince(start) << " ms";
      }
    } catch (const EIdSessionTimeout& e) {
      ASSERT_NE(c.error, nullptr) << "after " << MsSince(start) << " ms";
      EXPECT_EQ(e.Message(), c.error);
      // Ended by the limit's period, not by the write time-out before it.
      EXPECT_GE(MsSince(start), c.lowSpeedMs - 50);
    } catch (const EIdSocketError& e) {
      ADD_FAILURE() << "socket error " << e.LastError() << " after " << MsSince(start) << " ms, "
                    << received.load() << " bytes received";
    }
    if (c.error == nullptr) {
      EXPECT_EQ(received.load(), c.bytes);
    }
    clientDone = true;
    h->Close();
    ASSERT_TRUE(server.WaitDone(10000));
  }
}

// PassThrough off, on and off again on one connection: the second TLS session is a session of
// its own. Its close sends its own close-notify (the first session's "already sent" must not
// carry over), and the cipher report comes from its own handshake.
TEST(TIdSSLIOHandlerTest, EachTlsSessionOnAConnectionStartsAfresh) {
  TlsTestServer::Options options;
  options.sessions = 2;
  TlsTestServer server(options);
  auto h = MakeTlsHandler(server.Port());
  int cipherReports = 0;
  h->OnStatusInfo = [&](const std::u16string& msg) {
    if (msg.rfind(u"Cipher: name = ", 0) == 0) ++cipherReports;
  };
  h->Open();
  h->SetPassThrough(true);
  h->SetPassThrough(false);
  EXPECT_EQ(cipherReports, 2);
  ASSERT_NE(h->SSLSocket(), nullptr);
  EXPECT_EQ(h->SSLSocket()->Cipher()->Name(),
            Utf8ToUtf16(SSL_CIPHER_get_name(SSL_get_current_cipher(h->SSLSocket()->SSLHandle()))));
  h->WriteLn(u"QUIT");
  h->Close();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Received(), "QUIT\r\n");
  EXPECT_TRUE(server.ClientSentCloseNotify());
}

// A server that answers the client's hello with the start of a record and then trickles it one
// byte at a time, each well within the read time-out.
class TricklingHandshakeServer {
 public:
  TricklingHandshakeServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 1) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TricklingHandshakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Serve() {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char hello[4096];
    pollfd r{fd, POLLIN, 0};
    if (::poll(&r, 1, 5000) > 0) (void)!::recv(fd, hello, sizeof hello, 0);
    // A handshake record of 16 KiB, announced and then never finished in time.
    const char header[] = {0x16, 0x03, 0x01, 0x40, 0x00, 0x02};
    for (size_t i = 0; !stop_ && i < 200; ++i) {
      if (::send(fd, i < sizeof header ? &header[i] : "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
  }
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The session deadline ends a handshake that the server trickles: inside the library, every
// byte would start the socket's wait again.
TEST(TIdSSLIOHandlerTest, SessionDeadlineEndsATrickledHandshake) {
  TricklingHandshakeServer server;
  auto h = MakeTlsHandler(server.Port(), 3000);
  h->SetSessionDeadline(Ticks64() + 1000);
  const auto start = Clock::now();
  EXPECT_THROW(h->Open(), EIdSessionTimeout);
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 950);
  EXPECT_LT(elapsed, 2500);
  h->Close();
}

// Every blocking wait inside TLS is bounded by the read time-out, or 30 s without one.
TEST(TIdSSLIOHandlerTest, SocketTimeoutsFollowTheReadTimeout) {
  for (auto [readTimeout, expected] : {std::pair{1500, 1500}, std::pair{0, 30000}}) {
    SCOPED_TRACE(readTimeout);
    TlsTestServer server;
    auto h = MakeTlsHandler(server.Port(), readTimeout);
    h->Open();
    for (int32_t option : {Id_SO_RCVTIMEO, Id_SO_SNDTIMEO}) {
      EXPECT_EQ(GStack->GetSocketOption(h->Binding()->Handle(), Id_SOL_SOCKET, option), expected);
    }
    h->Close();
  }
}

// The child's side of the missing-library case: 0 when the connection failed as it should and
// nobody reached the listener, another code naming what went wrong.
int ConnectWithoutLibraries() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 10;
  }
  char dir[] = "/tmp/davozavev-nossl-XXXXXX";
  if (!::mkdtemp(dir)) return 11;
  UnLoadOpenSSLLibrary();
  GIdOpenSSLPath = Utf8ToUtf16(dir);
  int code = 0;
  {
    auto h = MakeTlsHandler(ntohs(addr.sin_port));
    try {
      h->Open();
      code = 12;
    } catch (const EIdOSSLCouldNotLoadSSLLibrary& e) {
      if (e.Message() != u"SSL ライブラリが読み込めませんでした。") code = 13;
    } catch (...) {
      code = 14;
    }
  }
  pollfd p{listener, POLLIN, 0};
  if (code == 0 && ::poll(&p, 1, 300) != 0) code = 15;  // somebody connected
  ::rmdir(dir);
  return code;
}

// Without the libraries the connection fails before any TCP connect. The binding loads once per
// process, so this runs in a child process of its own.
TEST(TIdSSLIOHandlerDeathTest, MissingLibrariesFailBeforeTheTcpConnect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ConnectWithoutLibraries()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
