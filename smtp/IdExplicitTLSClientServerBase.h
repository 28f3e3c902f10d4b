// SPDX-License-Identifier: MIT
// The client side of a TCP protocol: where to connect (host, port, time-outs, local binding),
// the connect sequence, and the TLS mode that decides the port and whether the connection is
// encrypted from its first byte or switched over later by the protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/LineList.h"
#include "smtp/IdTCPConnection.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/IdStack.h"

DECLARE_EXCEPTION_CLASS(EIdAlreadyConnected, EIdException);
DECLARE_EXCEPTION_CLASS(EIdHostRequired, EIdException);
DECLARE_EXCEPTION_CLASS(EIdPortRequired, EIdException);
DECLARE_EXCEPTION_CLASS(EIdTLSClientException, EIdException);
DECLARE_EXCEPTION_CLASS(EIdTLSClientCanNotSetWhileConnected, EIdTLSClientException);
DECLARE_EXCEPTION_CLASS(EIdTLSClientSSLIOHandlerRequred, EIdTLSClientException);
// Explicit TLS: the server offers no way to switch, or refuses the switch.
DECLARE_EXCEPTION_CLASS(EIdTLSClientTLSNotAvailable, EIdTLSClientException);
DECLARE_EXCEPTION_CLASS(EIdTLSClientTLSNegCmdFailed, EIdTLSClientException);

inline constexpr char16_t RSAlreadyConnected[] = u"すでに接続されています。";
inline constexpr char16_t RSHostRequired[] = u"A Host is required";
inline constexpr char16_t RSPortRequired[] = u"A Port is required";
inline constexpr char16_t RSTLSClientCanNotSetWhileConnected[] =
    u"クライアントが接続している間は、この値を設定できません。";
inline constexpr char16_t RSTLSClientSSLIOHandlerRequred[] =
    u"この設定には SSL IOHandler が必要です";
inline constexpr char16_t RSTLSClientTLSNotAvailable[] = u"TLS is not available on this server";
inline constexpr char16_t RSTLSClientTLSNegCmdFailed[] = u"The server refused to start TLS";

class TIdSSLIOHandlerSocketBase;
class TIdTCPClientCustom;
using TIdNotifyEvent = std::function<void(TIdTCPClientCustom* ASender)>;

// A connection that knows where to go and opens itself.
class TIdTCPClientCustom : public TIdTCPConnection {
 public:
  explicit TIdTCPClientCustom(TComponent* owner);

  // Raises EIdAlreadyConnected, EIdHostRequired or EIdPortRequired before anything is opened;
  // attaches a default handler when none is attached; copies the settings to the handler and
  // opens it. When opening fails the handler is closed again (and a default handler dropped).
  virtual void Connect();
  // Connects and then reads until the peer closes; what arrived stays in the input buffer.
  virtual void ConnectAndGetAll();

  // Copies host, port, both time-outs and, for a socket handler, the socket settings.
  void SetIOHandler(TIdIOHandler* AValue) override;

  const std::u16string& Host() const { return FHost; }
  virtual void SetHost(const std::u16string& AValue);
  uint16_t Port() const { return FPort; }
  virtual void SetPort(uint16_t AValue);
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t AValue);
  int32_t ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int32_t AValue);
  TIdIPVersion IPVersion() const { return FIPVersion; }
  virtual void SetIPVersion(TIdIPVersion AValue);

  // Handed to the handler at connect when not empty ("host:port").
  std::u16string Destination;
  // The account used by the protocol's login.
  std::u16string Username;
  std::u16string Password;

  const std::u16string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::u16string& AValue);
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue);
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue);
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue);
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue);
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue);
  void SetOnBeforeBind(TIdIOHandlerSocketEvent AValue);
  void SetOnAfterBind(TIdIOHandlerSocketEvent AValue);
  void SetOnSocketAllocated(TIdIOHandlerSocketEvent AValue);

  TIdNotifyEvent OnConnected;

 protected:
  void InitComponent() override;
  virtual void DoOnConnected();
  // The plain handler a client makes for itself when none was attached.
  virtual std::unique_ptr<TIdIOHandler> MakeImplicitClientHandler();

 private:
  void CopySettingsToHandler();
  void CopySocketSettings(TIdIOHandlerSocket& ASocket) const;

  std::u16string FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  int32_t FConnectTimeout = 0;
  std::u16string FHost;
  TIdIPVersion FIPVersion = Id_IPv4;
  uint16_t FPort = 0;
  int32_t FReadTimeout = IdTimeoutDefault;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  TIdIOHandlerSocketEvent FOnBeforeBind;
  TIdIOHandlerSocketEvent FOnAfterBind;
  TIdIOHandlerSocketEvent FOnSocketAllocated;
};

enum TIdUseTLS { utNoTLSSupport, utUseImplicitTLS, utUseRequireTLS, utUseExplicitTLS };

class TIdExplicitTLSClient;
// Asked whether to go on in the clear; VContinue comes in with the mode's own answer.
using TIdOnTLSNegotiationFailure =
    std::function<void(TIdExplicitTLSClient* ASender, bool& VContinue)>;

// A client whose protocol can run over TLS: implicitly (TLS from the first byte, on its own
// port) or explicitly (a protocol command switches the open connection over).
class TIdExplicitTLSClient : public TIdTCPClientCustom {
 public:
  explicit TIdExplicitTLSClient(TComponent* owner);

  // Implicit TLS: the handler encrypts from the first byte; every other mode starts in the
  // clear. Then the TCP connect.
  void Connect() override;
  void SetIOHandler(TIdIOHandler* AValue) override;

  TIdUseTLS UseTLS() const { return FUseTLS; }
  // Raises EIdTLSClientCanNotSetWhileConnected while connected and, for a TLS mode,
  // EIdTLSClientSSLIOHandlerRequred without a TLS-capable handler; otherwise moves a standard
  // port of the protocol to the one that goes with the new mode.
  virtual void SetUseTLS(TIdUseTLS AValue);
  // The server's capability lines of the last introduction.
  TStrings& Capabilities() { return *FCapabilities; }
  const TStrings& Capabilities() const { return *FCapabilities; }
  // Whether the server offers to switch to TLS.
  bool SupportsTLS() { return GetSupportsTLS(); }

  TIdOnTLSNegotiationFailure OnTLSNotAvailable;
  TIdOnTLSNegotiationFailure OnTLSNegCmdFailed;
  // Told after a failed handshake, once the connection is closed and before the failure is
  // raised again.
  std::function<void(TIdExplicitTLSClient* ASender)> OnTLSHandShakeFailed;

 protected:
  void InitComponent() override;
  virtual bool GetSupportsTLS();
  virtual void CheckIfCanUseTLS();
  // Switches the open connection to TLS; a failed handshake closes the connection (no QUIT)
  // and its exception passes on.
  virtual void TLSHandshake();
  // The server does not offer TLS / refused the switch: going on in the clear is allowed for
  // utUseExplicitTLS unless the event says otherwise; else the connection is dropped and the
  // matching exception raised.
  void ProcessTLSNotAvail();
  void ProcessTLSNegCmdFailed();
  // The TLS handler, or none when the attached handler is not TLS-capable.
  TIdSSLIOHandlerSocketBase* SSLIOHandler() const;

  uint16_t FRegularProtPort = 0;
  uint16_t FImplicitTLSProtPort = 0;
  uint16_t FExplicitTLSProtPort = 0;
  TIdUseTLS FUseTLS = utNoTLSSupport;

 private:
  std::unique_ptr<TStrings> FCapabilities;
};
