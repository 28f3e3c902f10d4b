// SPDX-License-Identifier: MIT
// A real TLS server on a loopback ephemeral port for tests of the TLS client: OpenSSL's server
// API, certificates made at run time, selectable protocol versions, capture of the server name
// the client sends, and fault modes (a server that is not TLS at all, one that stops in the
// middle of the handshake, one that ends the session with close-notify). After a handshake the
// connection is handed to a session callback as a TestChannel, so that a scripted dialogue (an
// SMTP conversation, for instance) can run over TLS. Every wait is bounded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/TestChannel.h"

class TlsTestServer {
 public:
  enum class Protocol {
    Tls10Only,  // offers and accepts TLS 1.0 and nothing else
    Tls12Plus,  // accepts TLS 1.2 and newer only
    // OpenSSL's defaults and the system's configuration, as any OpenSSL 3 server has them: no
    // version range or security level of its own (on Debian 12: TLS 1.2 and 1.3, in effect).
    Defaults,
  };
  enum class Certificate {
    SelfSigned,  // issued by itself for the server's name
    Expired,     // validity ended a year ago
    WrongName,   // issued for another host
    // Issued by the test CA (TestCAPem) for the server's name and for 127.0.0.1, as real
    // certificates name a host: in the subject alternative names.
    FromTestCA,
    FromTestCAWrongName,  // issued by the test CA for another host only
    FromTestCAExpired,    // issued by the test CA for the server's name; ended a year ago
  };
  enum class Fault {
    None,
    PlainSilent,        // accepts the TCP connection and never says anything
    PlainText,          // speaks plainText in the clear instead of TLS, then waits
    StopMidHandshake,   // reads the client's hello, then goes silent
    CloseMidHandshake,  // reads the client's hello, then closes the TCP connection
    CloseNotify,  // handshake, sends the first closeNotifyAfter bytes of plainText, close-notify
  };
  struct Options {
    Protocol protocol = Protocol::Tls10Only;
    Certificate certificate = Certificate::SelfSigned;
    Fault fault = Fault::None;
    std::string plainText;        // for PlainText and CloseNotify
    size_t closeNotifyAfter = 0;  // for CloseNotify
    // Bound of every wait inside the server (accept excepted: it waits until the server stops).
    int timeoutMs = 5000;
    // Runs after a successful handshake with the TLS connection; without one the server reads
    // until the client closes and keeps what it received (Received()).
    std::function<void(TestChannel&)> session;
    // TLS sessions in a row on one connection: after the client's close-notify ends one (and
    // the server has answered it), the next handshake is awaited on the same socket. The
    // results describe the last session.
    int sessions = 1;
    // SO_RCVBUF of the accepted connections when above 0, which also stops the system from
    // growing it: how much a server that reads slowly holds unread.
    int receiveBuffer = 0;
  };

  explicit TlsTestServer(Options options);
  TlsTestServer() : TlsTestServer(Options{}) {}
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t Port() const { return port_; }
  // The server's own name, the one its certificate is issued for (except WrongName).
  static constexpr const char* kServerName = "localhost";
  // The certificate (PEM) of the certification authority that issues the FromTestCA
  // certificates; made once per process.
  static std::string TestCAPem();

  // Waits (at most timeoutMs) until the first connection has been handled completely: the
  // session ended, or the fault ran its course, or the handshake failed. False on time-out.
  bool WaitDone(int timeoutMs = 5000);

  // Results of the first connection; read them after WaitDone.
  int Connections() const { return connections_.load(); }
  bool HandshakeCompleted() const;
  std::string ServerName() const;  // name sent by server name indication; empty if none
  bool ServerNameSent() const;
  std::string NegotiatedVersion() const;  // "TLSv1", "TLSv1.2", ...; empty before a handshake
  std::string Received() const;           // application bytes read by the default session
  bool ClientSentCloseNotify() const;  // the default session ended with the client's close-notify
  std::string HandshakeError() const;  // OpenSSL's text for a failed handshake

 private:
  struct Result;
  void Serve();
  void HandleConnection(int fd);

  Options options_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::unique_ptr<Result> result_;
  std::thread thread_;
};
