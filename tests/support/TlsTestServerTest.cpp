// SPDX-License-Identifier: MIT
#include "support/TlsTestServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns the connected socket, or -1 when the connect fails; the five-second receive time-out
// bounds every later blocking read on it, so a silent server fails a test instead of hanging it.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain OpenSSL client limited to one protocol version, to check the server on its own.
class Client {
 public:
  // Setting the minimum and maximum to the same version pins the client to that one version, and
  // security level 0 in both the context and the cipher string keeps TLS 1.0 and its old ciphers
  // usable.
  Client(uint16_t port, int version, const char* serverName) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    fd_ = ConnectLoopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // A null serverName sends no server name indication, which is what the test that expects
    // ServerNameSent() to be false relies on.
    if (serverName) SSL_set_tlsext_host_name(ssl_, serverName);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
    // Clears the errors that a failed handshake leaves in this thread's OpenSSL error queue, so
    // they do not carry over into the next test.
    ERR_clear_error();
  }
  bool Handshake() { return SSL_connect(ssl_) == 1; }
  SSL* ssl() { return ssl_; }
  int fd() const { return fd_; }
  // Reads until SSL_read returns 0 or less, then records SSL_get_error for that last call:
  // SSL_ERROR_ZERO_RETURN means the server ended with close-notify, not with a bare TCP close.
  std::string ReadAll() {
    std::string s;
    char buf[256];
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    lastError_ = SSL_get_error(ssl_, n);
    return s;
  }
  int lastError() const { return lastError_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
  int lastError_ = 0;
};

TEST(TlsTestServerTest, Tls10HandshakeCapturesTheNameAndRunsTheSession) {
  TlsTestServer::Options options;
  // The session sends a greeting, waits at most 2000 ms for the client's line and echoes it back
  // as "got " plus what was read.
  options.session = [](TestChannel& channel) {
    channel.WriteAll("220 ready\r\n");
    char buf[64];
    const ssize_t n = channel.Read(buf, sizeof buf, 2000);
    channel.WriteAll("got " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  };
  TlsTestServer server(options);
  {
    Client client(server.Port(), TLS1_VERSION, "mail.example");
    ASSERT_TRUE(client.Handshake());
    char buf[64];
    // "220 ready\r\n" is 3 + 1 + 5 + 2 = 11 bytes.
    ASSERT_EQ(SSL_read(client.ssl(), buf, sizeof buf), 11);
    EXPECT_EQ(std::string(buf, 11), "220 ready\r\n");
    SSL_write(client.ssl(), "EHLO", 4);
    EXPECT_EQ(client.ReadAll(), "got EHLO");
    // The server is expected to send close-notify once the session callback returns.
    EXPECT_EQ(client.lastError(), SSL_ERROR_ZERO_RETURN);
  }
  // The client has already been destroyed here, so its socket is closed when the server's result
  // is read.
  ASSERT_TRUE(server.WaitDone());
  EXPECT_TRUE(server.HandshakeCompleted());
  EXPECT_EQ(server.NegotiatedVersion(), "TLSv1");
  EXPECT_TRUE(server.ServerNameSent());
  EXPECT_EQ(server.ServerName(), "mail.example");
}

TEST(TlsTestServerTest, DefaultSessionKeepsWhatTheClientSent) {
  TlsTestServer::Options options;
  options.certificate = TlsTestServer::Certificate::Expired;
  TlsTestServer server(options);
  {
    // An expired certificate still passes because this client sets no verification.
    Client client(server.Port(), TLS1_VERSION, nullptr);
    ASSERT_TRUE(client.Handshake());
    SSL_write(client.ssl(), "QUIT\r\n", 6);
    // The close-notify ends the default session, so WaitDone can succeed while the client still
    // exists.
    SSL_shutdown(client.ssl());
    ASSERT_TRUE(server.WaitDone());
  }
  EXPECT_EQ(server.Received(), "QUIT\r\n");
  EXPECT_TRUE(server.ClientSentCloseNotify());
  EXPECT_FALSE(server.ServerNameSent());
}

TEST(TlsTestServerTest, Tls12OnlyServerRefusesTls10) {
  TlsTestServer::Options options;
  options.protocol = TlsTestServer::Protocol::Tls12Plus;
  TlsTestServer server(options);
  {
    Client client(server.Port(), TLS1_VERSION, "localhost");
    EXPECT_FALSE(client.Handshake());
  }
  ASSERT_TRUE(server.WaitDone());
  EXPECT_FALSE(server.HandshakeCompleted());
  EXPECT_NE(server.HandshakeError(), "");
}

TEST(TlsTestServerTest, FaultModes) {
  {
    TlsTestServer::Options options;
    options.fault = TlsTestServer::Fault::PlainText;
    options.plainText = "220 plain text\r\n";
    TlsTestServer server(options);
    const int fd = ConnectLoopback(server.Port());
    char buf[64];
    // "220 plain text\r\n" is 16 bytes; the five-second receive time-out bounds this recv.
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 16);
    ::close(fd);
    EXPECT_TRUE(server.WaitDone());
  }
  {
    TlsTestServer::Options options;
    options.fault = TlsTestServer::Fault::CloseNotify;
    options.plainText = "220 hello\r\n";
    // Only the first 4 bytes of "220 hello\r\n", "220 ", arrive before close-notify.
    options.closeNotifyAfter = 4;
    TlsTestServer server(options);
    Client client(server.Port(), TLS1_VERSION, nullptr);
    ASSERT_TRUE(client.Handshake());
    EXPECT_EQ(client.ReadAll(), "220 ");
    EXPECT_EQ(client.lastError(), SSL_ERROR_ZERO_RETURN);
  }
  {
    // The client's hello is read and never answered.
    TlsTestServer::Options options;
    options.fault = TlsTestServer::Fault::StopMidHandshake;
    TlsTestServer server(options);
    Client client(server.Port(), TLS1_VERSION, nullptr);
    // 300 ms replaces the five seconds from ConnectLoopback, so SSL_connect gives up quickly
    // against a hello that is never answered.
    timeval tv{0, 300000};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_FALSE(client.Handshake());
    EXPECT_EQ(server.Connections(), 1);
  }
}

}  // namespace
