// SPDX-License-Identifier: MIT
// A TLS server that is none of the tests' code: the openssl tool's `s_server` as a child process
// on an ephemeral loopback port, for one connection, with the settings its arguments give it
// (none: OpenSSL's defaults and the system's configuration, as any OpenSSL 3 program has them).
// Every wait is bounded, and the child ends with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class OpenSSLServer {
 public:
  // The openssl tool's path; empty when the machine has none (tests then skip).
  static std::string Tool();

  // A self-signed certificate for localhost with an RSA key of the given size (the build's
  // test-server key for 2048 bits, where the build made one), as PEM files in dir: the
  // arguments -cert and -key want.
  struct CertificateFiles {
    std::string cert, key;
  };
  static CertificateFiles MakeCertificate(const std::string& dir, unsigned bits);

  // Starts `openssl s_server -accept 127.0.0.1:0 -naccept 1 <args>` with env entries
  // ("NAME=value" set, "NAME" alone removed) and waits at most timeoutMs until it listens.
  explicit OpenSSLServer(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}, int timeoutMs = 10000);
  // Ends the server if it still runs and waits for it.
  ~OpenSSLServer();
  OpenSSLServer(const OpenSSLServer&) = delete;
  OpenSSLServer& operator=(const OpenSSLServer&) = delete;

  // Whether the server listens; Output() then says why not.
  bool Listening() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  // Everything the server printed (standard output and error), after waiting at most timeoutMs
  // for it to end, as it does once its one connection is over.
  std::string Output(int timeoutMs = 5000);

 private:
  // Reads what the server printed until it ends its output or the deadline passes, or, with
  // untilListening, until it said where it listens.
  void Read(int timeoutMs, bool untilListening);

  pid_t pid_ = -1;
  int output_ = -1;  // the read end of the server's standard output and error
  int input_ = -1;   // the write end of its standard input, kept open and never written
  uint16_t port_ = 0;
  std::string printed_;
};
