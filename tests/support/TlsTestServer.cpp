// SPDX-License-Identifier: MIT
// TLS test server on OpenSSL's server API (tests link the libraries directly).
#include "support/TlsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "support/BuildPaths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Deleters that let unique_ptr free OpenSSL objects with their matching free functions.
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// One RSA key for every certificate: generating keys is the slow part, so the build makes one
// for all test programs, and a process makes its own only where the build could not.
EVP_PKEY* ServerKey() {
  // A function-local static is initialised once per process, even with concurrent callers. The "e"
  // in the fopen mode is glibc's close-on-exec flag. A key file that is missing or unreadable
  // falls back to generating the RSA key.
  static std::unique_ptr<EVP_PKEY, PkeyFree> key([]() -> EVP_PKEY* {
    if (*BuildPaths::kServerKey != '\0') {
      std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(BuildPaths::kServerKey, "re"),
                                                 &std::fclose);
      EVP_PKEY* fromFile =
          file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr;
      if (fromFile != nullptr) return fromFile;
    }
    return EVP_RSA_gen(2048);
  }());
  return key.get();
}

// Builds the extension from its configuration-string form, with the issuer and the certificate as
// context. This context is what "hash" and similar values draw on. A value that OpenSSL rejects
// throws.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension refused");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The test CA: its own key (a quick one to make) and a self-signed CA certificate.
struct TestCA {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
};

const TestCA& TheTestCA() {
  // Built once per process. Version 2 is the zero-based number for X.509 v3, which extensions
  // require. The certificate is self-issued (issuer equals subject) and marked as a CA allowed to
  // sign certificates.
  static const TestCA ca = [] {
    TestCA c{std::unique_ptr<EVP_PKEY, PkeyFree>(EVP_EC_gen("P-256")),
             std::unique_ptr<X509, X509Free>(X509_new())};
    X509* cert = c.cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1000);
    // Backdating by one day keeps the CA valid for a client whose clock runs a little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365 * 24 * 60 * 60);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("DaVozavev test CA"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, c.key.get());
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert, cert, NID_subject_key_identifier, "hash");
    X509_sign(cert, c.key.get(), EVP_sha256());
    return c;
  }();
  return ca;
}

std::unique_ptr<X509, X509Free> MakeCertificate(TlsTestServer::Certificate kind) {
  using Certificate = TlsTestServer::Certificate;
  if (kind == Certificate::FromTestCA || kind == Certificate::FromTestCAWrongName ||
      kind == Certificate::FromTestCAExpired) {
    const TestCA& ca = TheTestCA();
    std::unique_ptr<X509, X509Free> cert(X509_new());
    X509_set_version(cert.get(), 2);
    // The serial is taken from the enumerator value, so each kind gets its own serial.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(kind) + 1);
    const long day = 24 * 60 * 60;
    if (kind == Certificate::FromTestCAExpired) {
      // From a CA that is valid now: the end date is the one thing wrong with it.
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -400 * day);
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), -365 * day);
    } else {
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day);
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * day);
    }
    const bool right = kind != Certificate::FromTestCAWrongName;
    const char* cn = right ? TlsTestServer::kServerName : "other-host.example";
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
    X509_set_pubkey(cert.get(), ServerKey());
    AddExtension(cert.get(), ca.cert.get(), NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), ca.cert.get(), NID_subject_alt_name,
                 right ? "DNS:localhost,IP:127.0.0.1" : "DNS:other-host.example");
    // Signed with the CA key, so a client trusting TestCAPem can build the chain.
    X509_sign(cert.get(), ca.key.get(), EVP_sha256());
    return cert;
  }
  // The other kinds are self-signed with ServerKey and carry no extensions. Expired runs from 730
  // to 365 days ago, and WrongName changes only the CN.
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(kind) + 1);
  const long day = 24 * 60 * 60;
  if (kind == TlsTestServer::Certificate::Expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -730 * day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -365 * day);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * day);
  }
  const char* cn = kind == TlsTestServer::Certificate::WrongName ? "other-host.example"
                                                                 : TlsTestServer::kServerName;
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), ServerKey());
  X509_sign(cert.get(), ServerKey(), EVP_sha256());
  return cert;
}

std::string OpenSSLErrors() {
  std::string text;
  // Drains this thread's OpenSSL error queue, joining the messages with "; ". The result is empty
  // when nothing was queued.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Waits until fd is readable; false after timeoutMs.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // Returns false both on time-out and on a poll error.
  return ::poll(&p, 1, timeoutMs) > 0;
}

void SetSocketTimeouts(int fd, int timeoutMs) {
  // The send and receive time-outs bound each blocking recv and send, including those OpenSSL
  // makes inside SSL_accept, SSL_read and SSL_write. For example, 2500 ms becomes {2 s, 500000
  // µs}.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads and drops whatever the client sends until it closes, the server stops or timeoutMs
// passes.
void DrainUntilClosed(int fd, int timeoutMs, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (!stop && Clock::now() < deadline) {
    // Polls in 50 ms slices so stop is seen promptly. recv returning 0 or less means the client
    // closed or failed.
    if (!WaitReadable(fd, 50)) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// The TLS connection as a TestChannel.
class TlsChannel : public TestChannel {
 public:
  // Holds but does not own the SSL object and the descriptor. HandleConnection frees the SSL and
  // Serve closes the descriptor.
  TlsChannel(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  ssize_t Read(void* buffer, size_t size, int timeoutMs) override {
    if (closed_) return 0;
    // SSL_pending counts bytes OpenSSL has already decrypted, which poll cannot see. The socket is
    // waited on only when none are buffered.
    if (SSL_pending(ssl_) <= 0 && !WaitReadable(fd_, timeoutMs)) return -1;
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    // Clearing the queue keeps this read's errors out of a later handshakeError.
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    // A TCP close without close-notify counts as the peer having closed as well.
    if (e == SSL_ERROR_SYSCALL && n == 0) return 0;
    // OpenSSL 3 reports a TCP end without close-notify this way, and it is treated as the peer
    // having closed.
    if (e == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return 0;
    }
    return -1;
  }

  bool WriteAll(const void* data, size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // The socket is blocking, so SSL_write returns only after it has written something or
      // failed. Any failure means the peer is gone.
      const int n = SSL_write(ssl_, p, static_cast<int>(size));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Sends an optional close-notify, then a FIN. closed_ makes later Read calls return 0 and
  // repeated Close or Reset calls do nothing.
  void Close(bool sendCloseNotify) override {
    if (closed_) return;
    closed_ = true;
    if (sendCloseNotify) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

  void Reset() override {
    if (closed_) return;
    closed_ = true;
    // The zero linger takes effect when Serve closes the descriptor. shutdown only ends both
    // directions now.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
  }

  bool Closed() const { return closed_; }

 private:
  SSL* ssl_;
  int fd_;
  bool closed_ = false;
};

// arg is the std::function that HandleConnection registered. SSL_get_servername yields null when
// the client sent no name. The callback always accepts, so the handshake goes on whatever name was
// sent.
int ServerNameCallback(SSL* ssl, int*, void* arg) {
  auto* sink = static_cast<std::function<void(const char*)>*>(arg);
  (*sink)(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Shared between the server thread and the accessors under mutex_. A later connection or session
// overwrites the fields it sets.
struct TlsTestServer::Result {
  bool handshakeCompleted = false;
  bool serverNameSent = false;
  std::string serverName;
  std::string version;
  std::string received;
  bool clientCloseNotify = false;
  std::string handshakeError;
};

TlsTestServer::TlsTestServer(Options options)
    : options_(std::move(options)), result_(std::make_unique<Result>()) {
  // The keys are made once per process, and making the RSA key takes long on a busy machine:
  // it must not happen during a client's handshake, whose waits the tests keep short.
  MakeCertificate(options_.certificate);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (options_.receiveBuffer > 0) {
    // Set before listen: accepted connections take it over, with the window it allows.
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer,
                 sizeof options_.receiveBuffer);
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  // Serving begins at once. The port is ready for clients when the constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

TlsTestServer::~TlsTestServer() {
  // Serve sees stop_ within one 50 ms poll slice, or after the time-outs of a connection already
  // in progress.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

void TlsTestServer::Serve() {
  // A client that gives up early leaves the library writing into a closed connection; that must
  // fail the write, not end the test program. The signal stays pending on this thread and goes
  // with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stop_) {
    if (!WaitReadable(listenFd_, 50)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only the first connection signals done_, after it has been fully handled. Later connections
    // do not change it.
    const bool first = connections_.fetch_add(1) == 0;
    HandleConnection(fd);
    ::close(fd);
    if (first) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      doneCv_.notify_all();
    }
  }
}

// Plain-TCP faults return before any TLS is set up. The socket time-outs are set first, so none of
// the blocking calls below can hang.
void TlsTestServer::HandleConnection(int fd) {
  SetSocketTimeouts(fd, options_.timeoutMs);
  switch (options_.fault) {
    case Fault::PlainSilent:
      DrainUntilClosed(fd, options_.timeoutMs, stop_);
      return;
    case Fault::PlainText:
      (void)!::send(fd, options_.plainText.data(), options_.plainText.size(), MSG_NOSIGNAL);
      DrainUntilClosed(fd, options_.timeoutMs, stop_);
      return;
    case Fault::StopMidHandshake: {
      char hello[4096];
      // StopMidHandshake reads the client's first flight and never answers it. It then keeps
      // reading until the client gives up.
      if (WaitReadable(fd, options_.timeoutMs)) (void)!::recv(fd, hello, sizeof hello, 0);
      DrainUntilClosed(fd, options_.timeoutMs, stop_);
      return;
    }
    case Fault::CloseMidHandshake: {
      char hello[4096];
      if (WaitReadable(fd, options_.timeoutMs)) (void)!::recv(fd, hello, sizeof hello, 0);
      return;  // the caller closes the socket
    }
    default:
      break;
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  // The machine's configuration forbids TLS 1.0; this server sets its own rules, unless it is to
  // keep the library's.
  if (options_.protocol != Protocol::Defaults) SSL_CTX_set_security_level(ctx.get(), 0);
  if (options_.protocol == Protocol::Defaults) {
    // As the library and the system's configuration make it.
  } else if (options_.protocol == Protocol::Tls10Only) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  } else {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A maximum version of 0 means the highest version the library supports.
    SSL_CTX_set_max_proto_version(ctx.get(), 0);
  }
  // The certificate is rebuilt for each connection, while the key and the CA stay cached for the
  // process.
  auto cert = MakeCertificate(options_.certificate);
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), ServerKey());
  // nameSink lives in this frame, and the SSL_CTX that points to it is freed when the function
  // returns, so the callback never outlives it.
  std::function<void(const char*)> nameSink = [this](const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_->serverNameSent = name != nullptr;
    result_->serverName = name ? name : "";
  };
  SSL_CTX_set_tlsext_servername_callback(ctx.get(), ServerNameCallback);
  SSL_CTX_set_tlsext_servername_arg(ctx.get(), &nameSink);

  // Runs at least one TLS session. Each session is a fresh SSL object over the same TCP
  // connection.
  for (int session = 0; session < std::max(options_.sessions, 1); ++session) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    ERR_clear_error();
    // On a failed handshake, only the error is recorded. The connection ends, and Serve closes the
    // socket.
    if (SSL_accept(ssl.get()) <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      result_->handshakeError = OpenSSLErrors();
      if (result_->handshakeError.empty()) result_->handshakeError = "handshake failed";
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      result_->handshakeCompleted = true;
      result_->version = SSL_get_version(ssl.get());
    }

    TlsChannel channel(ssl.get(), fd);
    if (options_.fault == Fault::CloseNotify) {
      // Sends the first closeNotifyAfter bytes of plainText, capped at its length, then the
      // close-notify. A value of 10 with a 4-byte text sends 4 bytes.
      const size_t n = std::min(options_.closeNotifyAfter, options_.plainText.size());
      if (n > 0) channel.WriteAll(options_.plainText.data(), n);
      channel.Close(true);
      DrainUntilClosed(fd, options_.timeoutMs, stop_);
      return;
    }
    if (options_.session) {
      // With a custom session, received and clientCloseNotify are left as they were.
      options_.session(channel);
    } else {
      std::string received;
      char buf[4096];
      for (;;) {
        // Reading ends on the peer's close, on an error, or after timeoutMs without data.
        const ssize_t n = channel.Read(buf, sizeof buf, options_.timeoutMs);
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
      }
      std::lock_guard<std::mutex> lock(mutex_);
      result_->received = std::move(received);
      // SSL_RECEIVED_SHUTDOWN is set once the client's close-notify has been read.
      result_->clientCloseNotify = (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
    }
    if (session + 1 < std::max(options_.sessions, 1)) {
      // Only the TLS session ends; the connection carries the next one.
      SSL_shutdown(ssl.get());
    } else {
      channel.Close(true);
    }
    // Clearing the queue ensures the next session's handshake error shows only its own failures.
    ERR_clear_error();
  }
}

// Waits for the end of the first connection only, since only that one sets done_.
bool TlsTestServer::WaitDone(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return doneCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

bool TlsTestServer::HandshakeCompleted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_->handshakeCompleted;
}
std::string TlsTestServer::ServerName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_->serverName;
}
bool TlsTestServer::ServerNameSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_->serverNameSent;
}
std::string TlsTestServer::NegotiatedVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_->version;
}
std::string TlsTestServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_->received;
}
bool TlsTestServer::ClientSentCloseNotify() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_->clientCloseNotify;
}
std::string TlsTestServer::HandshakeError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_->handshakeError;
}

std::string TlsTestServer::TestCAPem() {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), TheTestCA().cert.get());
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own memory, so the bytes are copied into the string
  // before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}
