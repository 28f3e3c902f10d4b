// SPDX-License-Identifier: MIT
// One socket with its local and peer addresses and its options: creation, bind (also within a
// port range), connect (with or without a deadline), readiness wait, send, receive and close.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "transport/IdStack.h"

// Local address reuse for bind.
enum TIdReuseSocket : int32_t { rsOSDependent = 0, rsTrue = 1, rsFalse = 2 };

class TIdSocketHandle {
 public:
  TIdSocketHandle();
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;
  // Closes the socket as CloseSocket does.
  ~TIdSocketHandle();

  // Closes any socket the object still has, then creates one of the object's family. Reads
  // back the socket type and, for a stream socket, whether Nagle's algorithm is on.
  void AllocateSocket(int32_t ASocketType = Id_SOCK_STREAM, int32_t AProtocol = 0);
  // SO_REUSEADDR on only for rsTrue; then binds to IP/Port, or within ClientPortMin..Max when
  // Port is 0 and both ends are set. Raises EIdCouldNotBindSocket (inner: the cause),
  // EIdInvalidPortRange or EIdCanNotBindPortInRange.
  void Bind();
  // Blocking connect to the peer; the local and peer addresses are read back unless the socket
  // was closed meanwhile. Raises EIdSocketError.
  void Connect();
  // Connect that gives up at the deadline: false when ATimeout ms passed without an answer (the
  // attempt is abandoned; the caller closes the socket). A refusal or other failure raises
  // EIdSocketError as soon as it is known.
  bool ConnectWithin(int32_t ATimeout);
  // Under the connection lock: shut down for sending, close, forget the handle. Idempotent.
  void CloseSocket();
  // Back to the state without a socket: addresses cleared, family IPv4.
  void Reset(bool AResetLocal = true);
  void SetPeer(const std::u16string& AIP, uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
  // Waits up to AMSec ms (-1 and -2: no limit) for the socket to become readable. Raises
  // EIdConnClosedGracefully when no socket is open.
  bool Readable(int32_t AMSec);
  bool Select(int32_t ATimeout);
  // One send of ASize bytes from AOffset (cut at the end of the array); the count taken.
  int32_t Send(const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize);
  // Waits up to AMSec ms (negative: no limit) for room to send. Raises
  // EIdConnClosedGracefully when no socket is open, EIdSocketError when the wait fails.
  bool WaitWritable(int32_t AMSec);
  // Sends what of ASize bytes from AOffset fits now, without waiting; the count taken (0 when
  // nothing fits). Raises EIdSocketError.
  int32_t SendNoWait(const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize);
  // One receive into the whole array; the count, 0 when the peer has closed.
  int32_t Receive(TIdBytes& VBuffer);
  void SetSockOpt(int32_t ALevel, int32_t AOptName, int32_t AOptVal);
  void GetSockOpt(int32_t ALevel, int32_t AOptName, int32_t& VOptVal);
  // Sets TCP_NODELAY only when the wish differs from what the socket has (stream sockets).
  void SetUseNagle(bool AValue);
  // Asks for received data to be acknowledged at once (an acknowledgement already due goes out
  // now). The system forgets the wish after a while, so it is renewed before each read. A
  // refusal or a missing socket is ignored: only timing depends on it.
  void AcknowledgePromptly();
  // Holds back partial segments while on, so that a run of small writes leaves in full
  // segments; off sends what is held. Failures are ignored as for AcknowledgePromptly.
  void SetCoalescing(bool AValue);
  // Keeps at most about ABytes queued unsent, so that the socket's readiness to send follows
  // the bytes that leave it. Failures are ignored as for AcknowledgePromptly.
  void LimitUnsentBytes(int32_t ABytes);
  // The bytes the peer has acknowledged so far; -1 without a socket or where the system cannot
  // tell.
  int64_t BytesAcknowledged() const;
  void UpdateBindingLocal();
  void UpdateBindingPeer();

  TIdIPVersion IPVersion() const { return FIPVersion; }
  // Raises EIdCannotSetIPVersionWhenConnected for another family while a socket is open.
  void SetIPVersion(TIdIPVersion AValue);
  bool HandleAllocated() const { return FHandleAllocated; }
  TIdStackSocketHandle Handle() const { return FHandle; }
  int32_t SocketType() const { return FSocketType; }
  bool UseNagle() const { return FUseNagle; }

  const std::u16string& IP() const { return FIP; }
  void SetIP(const std::u16string& AValue) { FIP = AValue; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t AValue) { FPort = AValue; }
  const std::u16string& PeerIP() const { return FPeerIP; }
  uint16_t PeerPort() const { return FPeerPort; }
  uint16_t ClientPortMin() const { return FClientPortMin; }
  void SetClientPortMin(uint16_t AValue) { FClientPortMin = AValue; }
  uint16_t ClientPortMax() const { return FClientPortMax; }
  void SetClientPortMax(uint16_t AValue) { FClientPortMax = AValue; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }

 private:
  bool BindPortReserved();
  void ReadBackAfterConnect();

  uint16_t FClientPortMin = 0;
  uint16_t FClientPortMax = 0;
  TIdStackSocketHandle FHandle = Id_INVALID_SOCKET;
  bool FHandleAllocated = false;
  std::u16string FIP;
  std::u16string FPeerIP;
  uint16_t FPort = 0;
  uint16_t FPeerPort = 0;
  TIdSocketList FReadSocketList;
  int32_t FSocketType = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  // Serialises closing against the read-back at the end of a connect.
  std::mutex FConnectionHandle;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
};
