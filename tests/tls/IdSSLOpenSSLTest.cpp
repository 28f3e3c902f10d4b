#include "tls/IdSSLOpenSSL.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/SysUtils.h"
#include "transport/IdComponent.h"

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
    bool legacy;  // security level lowered to 0
  };
  const uint64_t allNo = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2;
  const Case cases[] = {
      {"defaults: TLS 1.0 only",
       sslvTLSv1,
       {sslvTLSv1},
       TLS1_VERSION,
       TLS1_VERSION,
       SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2,
       true},
      {"TLS 1.2 only",
       sslvTLSv1_2,
       {sslvTLSv1_2},
       TLS1_2_VERSION,
       TLS1_2_VERSION,
       SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1,
       false},
      {"TLS 1.1",
       sslvTLSv1_1,
       {sslvTLSv1_1},
       TLS1_1_VERSION,
       TLS1_1_VERSION,
       SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_2,
       true},
      {"negotiated 1.0 to 1.2 without 1.1",
       sslvSSLv23,
       {sslvTLSv1, sslvTLSv1_2},
       TLS1_VERSION,
       TLS1_2_VERSION,
       SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_1,
       true},
      {"negotiated, nothing usable",
       sslvSSLv23,
       {sslvSSLv2},
       SSL3_VERSION,
       TLS1_2_VERSION,
       allNo,
       false},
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
    if (c.legacy) {
      EXPECT_EQ(SSL_CTX_get_security_level(ctx), 0);
    } else {
      EXPECT_GT(SSL_CTX_get_security_level(ctx), 0);
    }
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
  {
    TIdSSLContext context;
    context.VerifyMode = {sslvrfPeer};
    context.VerifyDepth = 3;
    context.CipherList = u"AES128-SHA";
    context.InitContext();
    EXPECT_EQ(SSL_CTX_get_verify_mode(context.Context()), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_depth(context.Context()), 3);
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
