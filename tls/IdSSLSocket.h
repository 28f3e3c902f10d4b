// SPDX-License-Identifier: MIT
// One TLS connection over a connected socket: the handshake, reads and writes on a non-blocking
// socket, the close-notify, and what a failed handshake showed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tls/IdSSLContext.h"
#include "tls/IdSSLOpenSSLErrors.h"

struct ssl_cipher_st;
using SSL_CIPHER = ssl_cipher_st;

class TIdSSLIOHandlerSocketOpenSSL;

// What was negotiated for a connection.
class TIdSSLCipher {
 public:
  explicit TIdSSLCipher(const SSL_CIPHER* cipher) : FCipher(cipher) {}
  std::u16string Name() const;
  std::u16string Description() const;
  int32_t Bits() const;
  std::u16string Version() const;

 private:
  const SSL_CIPHER* FCipher;
};

// One TLS connection over a connected socket.
class TIdSSLSocket {
 public:
  explicit TIdSSLSocket(TIdSSLIOHandlerSocketOpenSSL* parent) : Parent(parent) {}
  // Sends close-notify once (without waiting for the peer's) and frees the connection.
  ~TIdSSLSocket();
  TIdSSLSocket(const TIdSSLSocket&) = delete;
  TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

  // Client handshake over the socket, with HostName as the server name. Raises
  // EIdOSSLCreatingSessionError, EIdOSSLDataBindingError, EIdOSSLFDSetError,
  // EIdOSSLConnectError, EIdOSSLUnderlyingCryptoError or the socket error (a time-out).
  void Connect(int64_t socket);
  // Reads into buffer; the count, 0 when the peer sent close-notify, or the failed result
  // (to be classified by GetSSLError).
  int32_t Recv(uint8_t* buffer, int32_t length);
  // Writes every byte; the total, 0 when the peer has closed, or the failed result.
  int32_t Send(const uint8_t* buffer, int32_t offset, int32_t length);
  // The classification of a failed result (SSL_get_error). A call whose wait for the socket
  // timed out is reported as a system-call failure, with the time-out as the socket error.
  int32_t GetSSLError(int32_t retCode);
  // The socket error behind the last failed call (the time-out, or the system's last error).
  int32_t LastSocketError() const { return FLastSocketError; }
  // Sends close-notify unless it went already; returns what SSL_shutdown returned (1 when the
  // peer's close-notify has also arrived, 0 when not yet, negative on failure).
  int32_t Shutdown();
  // Waits (within the socket's time-out) for the peer's close-notify after Shutdown returned 0.
  int32_t CompleteShutdown();
  // Data already decrypted and waiting in the library.
  int32_t Pending() const;

  SSL* SSLHandle() const { return FSSL.get(); }
  TIdSSLCipher* Cipher();
  // The protocol version in use ("TLSv1"); empty without a connection.
  std::u16string ProtocolVersion() const;

  TIdSSLIOHandlerSocketOpenSSL* Parent;
  TIdSSLContext* SSLContext = nullptr;
  std::u16string HostName;

 private:
  // Runs one library call with the error queue cleared first and SIGPIPE held off, and keeps
  // the system's error of a failure.
  template <class F>
  int32_t Call(F&& f);
  // The socket is non-blocking under TLS: a call that wants to read or write returns at once,
  // and the handler waits for the socket within its time-outs and the session's bounds. False
  // (with the time-out noted as the socket error) when the wait timed out; with ARaise, a
  // reached session bound raises EIdSessionTimeout instead.
  bool WaitForSocket(int32_t sslError, bool ARaise);
  // What a failed read or write comes to: nothing when the library wanted the socket and it is
  // now ready (call again, with the same bytes for a write), else the result to return: 0 for
  // the peer's close-notify, the failed result itself for anything else.
  std::optional<int32_t> AfterFailedTransfer(int32_t retCode);
  // Raises what the failed handshake call classifies as, with what the handshake showed.
  [[noreturn]] void RaiseHandshakeError(int32_t retCode, int32_t errorCode);
  // What the handshake showed: the certificate check and why it failed, read from the
  // connection and from the exception its failure raised.
  TIdSSLHandshakeFailure DescribeHandshakeFailure(const EIdOpenSSLError& E) const;

  TIdSSLPtr FSSL;
  std::unique_ptr<TIdSSLCipher> FCipher;
  bool FShutdownSent = false;
  bool FTimedOut = false;
  // A wait to write ran out: the peer takes no more bytes, so a close-notify would only wait
  // for nothing.
  bool FWriteStalled = false;
  int32_t FLastSocketError = 0;
};
