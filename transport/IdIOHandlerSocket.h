// SPDX-License-Identifier: MIT
// The socket-based connection I/O handler: owns one socket object, opens it (create, bind,
// connect) and supplies the transport checks of a socket; reading and writing are the stack
// handler's (IdIOHandlerStack).
#pragma once

#include <functional>
#include <memory>

#include "transport/IdIOHandler.h"
#include "transport/IdSocketHandle.h"

class TIdIOHandlerSocket;
using TIdIOHandlerSocketEvent = std::function<void(TIdIOHandlerSocket* ASender)>;

class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  explicit TIdIOHandlerSocket(TComponent* owner);
  // Frees the socket object, which shuts the socket down and closes it, also without Close.
  ~TIdIOHandlerSocket() override;

  // Base open, then a fresh (or reset) socket object, then ConnectClient when a host and a
  // port are set.
  void Open() override;
  // Closes the socket, then the base close.
  void Close() override;
  // True while a socket is open and the base says so, or while unread input remains.
  bool Connected() override;

  // "host:port": the text after the last ':' is the port (DefaultPort when it is not a port
  // number), the text before it the host; a destination without ':' changes nothing.
  void SetDestination(const std::u16string& AValue) override;
  // The host, with ":port" when the port is set and differs from DefaultPort.
  std::u16string GetDestination() override;

  // Creates and binds the socket (the stack handler adds resolution and connect).
  virtual void ConnectClient();

  bool SourceIsAvailable() override { return BindingAllocated(); }
  // The socket errors that end a connection in the ordinary way (10053, 10054, 10058) and the
  // time-out (10060) are returned; every other one raises.
  int32_t CheckForError(int32_t ALastResult) override;
  void RaiseError(int32_t AError) override;

  // A socket object exists and has an open socket.
  bool BindingAllocated() const { return FBinding != nullptr && FBinding->HandleAllocated(); }
  TIdSocketHandle* Binding() const { return FBinding.get(); }

  const std::u16string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::u16string& AValue) { FBoundIP = AValue; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue) { FBoundPort = AValue; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue) { FBoundPortMin = AValue; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue) { FBoundPortMax = AValue; }
  uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(uint16_t AValue) { FDefaultPort = AValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue) { FUseNagle = AValue; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }

  TIdIOHandlerSocketEvent OnBeforeBind;
  TIdIOHandlerSocketEvent OnAfterBind;
  TIdIOHandlerSocketEvent OnSocketAllocated;

 protected:
  virtual void DoBeforeBind();
  virtual void DoAfterBind();
  virtual void DoSocketAllocated();
  // Corks or uncorks the socket.
  void DoSetCoalescing(bool AValue) override;
  // The bytes the peer has acknowledged.
  int64_t BytesDelivered() const override;
  // Waits for room to send within the bounds of the write under way (BoundedWait). Bytes that
  // reach the peer meanwhile are progress and push the write time-out back. True when the socket
  // can take bytes; false once a bound is reached (the caller raises for it). Raises
  // EIdConnClosedGracefully without a socket, EIdSocketError when the wait fails.
  bool WaitForRoomToSend();

  std::unique_ptr<TIdSocketHandle> FBinding;
  std::u16string FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  uint16_t FDefaultPort = 0;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  TIdIPVersion FIPVersion = Id_IPv4;
};
