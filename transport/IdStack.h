// SPDX-License-Identifier: MIT
// The process-wide socket stack: socket calls, name resolution and socket errors, shared by
// every socket handler and alive while any component or byte queue exists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SocketErrors.h"
#include "transport/IdException.h"
#include "transport/IdGlobal.h"

enum TIdIPVersion : int32_t { Id_IPv4 = 0, Id_IPv6 = 1 };

// A socket; Id_INVALID_SOCKET when there is none.
using TIdStackSocketHandle = uintptr_t;
constexpr TIdStackSocketHandle Id_INVALID_SOCKET = ~static_cast<TIdStackSocketHandle>(0);

// Address family number of each TIdIPVersion.
constexpr int32_t IdIPFamily[] = {2, 23};

// Socket constants, numbered as in the Windows socket interface; the platform layer maps them.
constexpr int32_t Id_SOCK_STREAM = 1;
constexpr int32_t Id_SOCK_DGRAM = 2;
constexpr int32_t Id_IPPROTO_IP = 0;
constexpr int32_t Id_IPPROTO_TCP = 6;
constexpr int32_t Id_SOL_SOCKET = 0xFFFF;
constexpr int32_t Id_SO_REUSEADDR = 0x0004;
constexpr int32_t Id_SO_KEEPALIVE = 0x0008;
constexpr int32_t Id_SO_SNDBUF = 0x1001;
constexpr int32_t Id_SO_RCVBUF = 0x1002;
constexpr int32_t Id_SO_SNDTIMEO = 0x1005;
constexpr int32_t Id_SO_RCVTIMEO = 0x1006;
constexpr int32_t Id_SO_ERROR = 0x1007;
constexpr int32_t Id_SO_TYPE = 0x1008;
constexpr int32_t Id_TCP_NODELAY = 1;
constexpr int32_t Id_SO_True = 1;
constexpr int32_t Id_SO_False = 0;
constexpr int32_t Id_SD_Recv = 0;
constexpr int32_t Id_SD_Send = 1;
constexpr int32_t Id_SD_Both = 2;
constexpr int32_t Id_SOCKET_ERROR = -1;

// Socket error numbers the library tests for, under the names the library has always used.
constexpr int32_t Id_WSAEINTR = SocketErrors::WSAEINTR;
constexpr int32_t Id_WSAEINVAL = SocketErrors::WSAEINVAL;
constexpr int32_t Id_WSAENOTSOCK = SocketErrors::WSAENOTSOCK;
constexpr int32_t Id_WSAECONNABORTED = SocketErrors::WSAECONNABORTED;
constexpr int32_t Id_WSAECONNRESET = SocketErrors::WSAECONNRESET;
constexpr int32_t Id_WSAESHUTDOWN = SocketErrors::WSAESHUTDOWN;
constexpr int32_t Id_WSAETIMEDOUT = SocketErrors::WSAETIMEDOUT;
constexpr int32_t Id_WSAECONNREFUSED = SocketErrors::WSAECONNREFUSED;
constexpr int32_t Id_WSAHOST_NOT_FOUND = SocketErrors::WSAHOST_NOT_FOUND;
constexpr int32_t Id_WSATRY_AGAIN = SocketErrors::WSATRY_AGAIN;
constexpr int32_t Id_WSANO_RECOVERY = SocketErrors::WSANO_RECOVERY;
constexpr int32_t Id_WSANO_DATA = SocketErrors::WSANO_DATA;

class TIdStack {
 public:
  TIdStack();
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;
  virtual ~TIdStack();

  // One more / one less user of the stack. The first user creates GStack (an instance of
  // GStackClass), the last one frees it. Raise EIdStackError when the stack already exists
  // while nobody uses it or no stack class is set, and EIdStackInitializationFailed (inner
  // exception: the cause) when the stack object cannot be created.
  static void IncUsage();
  static void DecUsage();
  // Number of current users.
  static int32_t UsageCount();

  // Socket operations. Each raises EIdSocketError (EIdNotASocket for 10038) when the system
  // call fails, unless stated otherwise.
  virtual TIdStackSocketHandle NewSocketHandle(int32_t ASocketType, int32_t AProtocol,
                                               TIdIPVersion AIPVersion = Id_IPv4,
                                               bool ANonBlocking = false) = 0;
  // An empty address binds to any address; port 0 to any port.
  virtual void Bind(TIdStackSocketHandle ASocket, const std::u16string& AIP, uint16_t APort,
                    TIdIPVersion AIPVersion = Id_IPv4) = 0;
  // AIP is an address in text form (IsIP for IPv4), never a name.
  virtual void Connect(TIdStackSocketHandle ASocket, const std::u16string& AIP, uint16_t APort,
                       TIdIPVersion AIPVersion = Id_IPv4) = 0;
  // Shuts the socket down for sending and closes it; failures are ignored.
  virtual void Disconnect(TIdStackSocketHandle ASocket) = 0;
  // Raw shutdown / close; return 0 or Id_SOCKET_ERROR and never raise.
  virtual int32_t WSShutdown(TIdStackSocketHandle ASocket, int32_t AHow) = 0;
  virtual int32_t WSCloseSocket(TIdStackSocketHandle ASocket) = 0;
  // One send of ASize bytes from AOffset (cut at the end of ABuffer; negative: to the end).
  // Returns the number of bytes the system took.
  virtual int32_t Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset = 0,
                       int32_t ASize = -1) = 0;
  // One receive into the whole of VBuffer; returns the count, 0 when the peer has closed.
  virtual int32_t Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName,
                               int32_t AOptVal) = 0;
  virtual int32_t GetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel,
                                  int32_t AOptName) = 0;
  virtual void GetSocketName(TIdStackSocketHandle ASocket, std::u16string& VIP, uint16_t& VPort,
                             TIdIPVersion& VIPVersion) = 0;
  virtual void GetPeerName(TIdStackSocketHandle ASocket, std::u16string& VIP, uint16_t& VPort,
                           TIdIPVersion& VIPVersion) = 0;

  // True for four dot-separated numbers 0..255 (blanks around a number allowed).
  bool IsIP(std::u16string_view AIP) const;
  // True for an IPv6 address in any of its text forms.
  bool IsIPv6(std::u16string_view AIP) const;
  // "LOCALHOST" (any case) and addresses without a lookup, names through HostByName.
  // Another family raises EIdIPVersionUnsupported.
  std::u16string ResolveHost(const std::u16string& AHost, TIdIPVersion AIPVersion = Id_IPv4);
  // The first address the system resolver gives for the name; no other is ever tried.
  virtual std::u16string HostByName(const std::u16string& AHostName,
                                    TIdIPVersion AIPVersion = Id_IPv4) = 0;
  // The local host name; empty when the system cannot tell.
  virtual std::u16string HostName() = 0;

  // AResult unless it is Id_SOCKET_ERROR, which raises the last socket error.
  int32_t CheckForSocketError(int32_t AResult);
  // As above, except that a last error found in AIgnore is returned instead of raised.
  int32_t CheckForSocketError(int32_t AResult, std::initializer_list<int32_t> AIgnore);
  [[noreturn]] void RaiseLastSocketError();
  // EIdNotASocket for 10038, else EIdSocketError; LastError = AErr.
  [[noreturn]] virtual void RaiseSocketError(int32_t AErr);
  // "Socket エラー # <number>\r\n<text>"; numbers without a text get an empty one.
  virtual std::u16string WSTranslateSocketErrorMsg(int32_t AErr);
  // The calling thread's last socket error as a Windows socket error number.
  virtual int32_t WSGetLastError() = 0;
};

// The POSIX socket stack.
class TIdStackBSDBase : public TIdStack {
 public:
  TIdStackSocketHandle NewSocketHandle(int32_t ASocketType, int32_t AProtocol,
                                       TIdIPVersion AIPVersion = Id_IPv4,
                                       bool ANonBlocking = false) override;
  void Bind(TIdStackSocketHandle ASocket, const std::u16string& AIP, uint16_t APort,
            TIdIPVersion AIPVersion = Id_IPv4) override;
  void Connect(TIdStackSocketHandle ASocket, const std::u16string& AIP, uint16_t APort,
               TIdIPVersion AIPVersion = Id_IPv4) override;
  void Disconnect(TIdStackSocketHandle ASocket) override;
  int32_t WSShutdown(TIdStackSocketHandle ASocket, int32_t AHow) override;
  int32_t WSCloseSocket(TIdStackSocketHandle ASocket) override;
  int32_t Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset = 0,
               int32_t ASize = -1) override;
  int32_t Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) override;
  void SetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName,
                       int32_t AOptVal) override;
  int32_t GetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName) override;
  void GetSocketName(TIdStackSocketHandle ASocket, std::u16string& VIP, uint16_t& VPort,
                     TIdIPVersion& VIPVersion) override;
  void GetPeerName(TIdStackSocketHandle ASocket, std::u16string& VIP, uint16_t& VPort,
                   TIdIPVersion& VIPVersion) override;
  std::u16string HostByName(const std::u16string& AHostName,
                            TIdIPVersion AIPVersion = Id_IPv4) override;
  std::u16string HostName() override;
  int32_t WSGetLastError() override;
};

// The set of sockets a readiness wait watches. Adding, removing and copying out take its lock,
// so a socket may be closed from another thread while a wait is being set up.
class TIdSocketList {
 public:
  void Add(TIdStackSocketHandle AHandle);
  void Remove(TIdStackSocketHandle AHandle);
  void Clear();
  int32_t Count() const;
  bool Contains(TIdStackSocketHandle AHandle) const;
  // Waits up to ATimeout ms (negative: no limit) until one of the sockets is readable; false
  // on time-out. A failed wait raises the socket error.
  bool SelectRead(int32_t ATimeout) const;

 private:
  mutable std::mutex FLock;
  std::vector<TIdStackSocketHandle> FHandles;
};

// What a socket error number means, in a few English words, for whoever reads a transcript:
// every number a socket call, a name lookup or a TLS call of this library can report has one
// (the numbers of the Windows socket interface that the system's errors are mapped to, and the
// system's own errno values that have no counterpart, which keep the system's text). The
// exception messages keep their own texts (WSTranslateSocketErrorMsg), which name fewer numbers.
std::u16string SocketErrorText(int32_t AErr);

// Makes the stack object when the first user arrives.
using TIdStackClass = TIdStack* (*)();
extern TIdStackClass GStackClass;
// The stack object; exists while TIdStack::UsageCount() > 0.
extern TIdStack* GStack;
