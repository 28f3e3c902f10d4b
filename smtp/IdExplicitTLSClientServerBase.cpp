// SPDX-License-Identifier: MIT
// The client side of a TCP protocol and its TLS mode.
#include "smtp/IdExplicitTLSClientServerBase.h"

#include <exception>

#include "tls/IdSSLOpenSSL.h"
#include "transport/IdIOHandlerStack.h"

TIdTCPClientCustom::TIdTCPClientCustom(TComponent* owner) : TIdTCPConnection(owner) {}

void TIdTCPClientCustom::InitComponent() {
  TIdTCPConnection::InitComponent();
  FReadTimeout = IdTimeoutDefault;
}

void TIdTCPClientCustom::DoOnConnected() {
  if (OnConnected) OnConnected(this);
}

std::unique_ptr<TIdIOHandler> TIdTCPClientCustom::MakeImplicitClientHandler() {
  return MakeComponent<TIdIOHandlerStack>();
}

void TIdTCPClientCustom::CopySocketSettings(TIdIOHandlerSocket& ASocket) const {
  ASocket.SetBoundIP(FBoundIP);
  ASocket.SetBoundPort(FBoundPort);
  ASocket.SetBoundPortMin(FBoundPortMin);
  ASocket.SetBoundPortMax(FBoundPortMax);
  ASocket.SetIPVersion(FIPVersion);
  ASocket.SetReuseSocket(FReuseSocket);
  ASocket.SetUseNagle(FUseNagle);
  ASocket.OnBeforeBind = FOnBeforeBind;
  ASocket.OnAfterBind = FOnAfterBind;
  ASocket.OnSocketAllocated = FOnSocketAllocated;
}

void TIdTCPClientCustom::CopySettingsToHandler() {
  TIdIOHandler* handler = IOHandler();
  handler->SetPort(FPort);
  handler->SetHost(FHost);
  handler->SetConnectTimeout(FConnectTimeout);
  handler->SetReadTimeout(FReadTimeout);
  if (TIdIOHandlerSocket* socket = Socket()) CopySocketSettings(*socket);
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* AValue) {
  TIdTCPConnection::SetIOHandler(AValue);
  if (IOHandler() != nullptr) CopySettingsToHandler();
}

// Refuses a second connect and a missing host or port before any handler is made or touched, so a
// refused call leaves the connection as it was.
void TIdTCPClientCustom::Connect() {
  if (Connected()) throw EIdAlreadyConnected(RSAlreadyConnected);
  if (FHost.empty()) throw EIdHostRequired(RSHostRequired);
  if (FPort == 0) throw EIdPortRequired(RSPortRequired);
  if (IOHandler() == nullptr) {
    // A client with no handler gets a plain one that the connection owns and that reports status
    // through the client's OnStatus; being managed, it is dropped again if the open fails.
    std::unique_ptr<TIdIOHandler> handler = MakeImplicitClientHandler();
    handler->OnStatus = OnStatus;
    SetManagedIOHandler(std::move(handler));
  }
  try {
    // Destination goes to the handler first; the settings copy that follows still sets Host and
    // Port from the client's own fields.
    if (!Destination.empty()) IOHandler()->SetDestination(Destination);
    // Copied again at every connect, so the handler opens with the client's current values even if
    // it was attached before they were set.
    CopySettingsToHandler();
    IOHandler()->Open();
    // The intercept, if any, learns of the connection only once the handler has opened it.
    if (TIdConnectionIntercept* intercept = IOHandler()->Intercept()) intercept->Connect(this);
    DoStatus(hsConnected, {FHost});
    DoOnConnected();
  } catch (...) {
    // On any failure the handler is closed; only a handler the connection made for itself is
    // detached, so the next Connect makes a fresh one, while a handler the caller attached stays
    // in place.
    if (TIdIOHandler* handler = IOHandler()) {
      handler->Close();
      if (ManagedIOHandler()) SetIOHandler(nullptr);
    }
    throw;
  }
}

void TIdTCPClientCustom::ConnectAndGetAll() {
  Connect();
  // Collects what the server sends until it closes; each wait is bounded by the read limit,
  // and a server that falls silent ends the collection like one that closed.
  while (IOHandler()->CheckForDataOnSource(IdTimeoutDefault)) {
  }
}

// Each setter stores the value in the client and also pushes it to an attached handler, so the
// value holds both now and for any handler attached later.
void TIdTCPClientCustom::SetHost(const std::u16string& AValue) {
  FHost = AValue;
  if (IOHandler() != nullptr) IOHandler()->SetHost(AValue);
}

void TIdTCPClientCustom::SetPort(uint16_t AValue) {
  FPort = AValue;
  if (IOHandler() != nullptr) IOHandler()->SetPort(AValue);
}

void TIdTCPClientCustom::SetConnectTimeout(int32_t AValue) {
  FConnectTimeout = AValue;
  if (IOHandler() != nullptr) IOHandler()->SetConnectTimeout(AValue);
}

void TIdTCPClientCustom::SetReadTimeout(int32_t AValue) {
  FReadTimeout = AValue;
  if (IOHandler() != nullptr) IOHandler()->SetReadTimeout(AValue);
}

// Socket-level settings reach the handler only when it is a socket handler; otherwise they wait in
// the fields until CopySettingsToHandler meets one.
void TIdTCPClientCustom::SetIPVersion(TIdIPVersion AValue) {
  FIPVersion = AValue;
  if (Socket() != nullptr) Socket()->SetIPVersion(AValue);
}

void TIdTCPClientCustom::SetBoundIP(const std::u16string& AValue) {
  FBoundIP = AValue;
  if (Socket() != nullptr) Socket()->SetBoundIP(AValue);
}

void TIdTCPClientCustom::SetBoundPort(uint16_t AValue) {
  FBoundPort = AValue;
  if (Socket() != nullptr) Socket()->SetBoundPort(AValue);
}

void TIdTCPClientCustom::SetBoundPortMin(uint16_t AValue) {
  FBoundPortMin = AValue;
  if (Socket() != nullptr) Socket()->SetBoundPortMin(AValue);
}

void TIdTCPClientCustom::SetBoundPortMax(uint16_t AValue) {
  FBoundPortMax = AValue;
  if (Socket() != nullptr) Socket()->SetBoundPortMax(AValue);
}

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket AValue) {
  FReuseSocket = AValue;
  if (Socket() != nullptr) Socket()->SetReuseSocket(AValue);
}

void TIdTCPClientCustom::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (Socket() != nullptr) Socket()->SetUseNagle(AValue);
}

void TIdTCPClientCustom::SetOnBeforeBind(TIdIOHandlerSocketEvent AValue) {
  FOnBeforeBind = std::move(AValue);
  if (Socket() != nullptr) Socket()->OnBeforeBind = FOnBeforeBind;
}

void TIdTCPClientCustom::SetOnAfterBind(TIdIOHandlerSocketEvent AValue) {
  FOnAfterBind = std::move(AValue);
  if (Socket() != nullptr) Socket()->OnAfterBind = FOnAfterBind;
}

void TIdTCPClientCustom::SetOnSocketAllocated(TIdIOHandlerSocketEvent AValue) {
  FOnSocketAllocated = std::move(AValue);
  if (Socket() != nullptr) Socket()->OnSocketAllocated = FOnSocketAllocated;
}

TIdExplicitTLSClient::TIdExplicitTLSClient(TComponent* owner) : TIdTCPClientCustom(owner) {}

void TIdExplicitTLSClient::InitComponent() {
  TIdTCPClientCustom::InitComponent();
  FCapabilities = std::make_unique<TStrings>();
  FUseTLS = utNoTLSSupport;
}

// Null whenever no handler is attached or the attached one is not TLS-capable, such as the plain
// handler made by MakeImplicitClientHandler.
TIdSSLIOHandlerSocketBase* TIdExplicitTLSClient::SSLIOHandler() const {
  return dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
}

// The base class never claims TLS support; GetSupportsTLS is virtual so a protocol class can give
// its own answer.
bool TIdExplicitTLSClient::GetSupportsTLS() { return false; }

void TIdExplicitTLSClient::CheckIfCanUseTLS() {
  if (SSLIOHandler() == nullptr) {
    throw EIdTLSClientSSLIOHandlerRequred(RSTLSClientSSLIOHandlerRequred);
  }
}

void TIdExplicitTLSClient::SetUseTLS(TIdUseTLS AValue) {
  if (Connected()) {
    throw EIdTLSClientCanNotSetWhileConnected(RSTLSClientCanNotSetWhileConnected);
  }
  // An unchanged mode returns before the handler check, so re-setting the current mode never
  // raises.
  if (AValue == FUseTLS) return;
  if (AValue != utNoTLSSupport) CheckIfCanUseTLS();
  // A port that is one of the protocol's standard ports follows the mode; any other port is
  // the caller's explicit choice and stays.
  const uint16_t port = Port();
  // With regular 25, implicit 465 and explicit 587, port 587 under utUseImplicitTLS becomes 465,
  // while port 2525 stays 2525; for utUseExplicitTLS an explicit port of 0 falls back to the
  // regular one.
  switch (AValue) {
    case utUseImplicitTLS:
      if (port == FRegularProtPort || port == FExplicitTLSProtPort) SetPort(FImplicitTLSProtPort);
      break;
    case utUseExplicitTLS:
      if (port == FRegularProtPort || port == FImplicitTLSProtPort) {
        SetPort(FExplicitTLSProtPort != 0 ? FExplicitTLSProtPort : FRegularProtPort);
      }
      break;
    case utNoTLSSupport:
    case utUseRequireTLS:
      if (port == FImplicitTLSProtPort || port == FExplicitTLSProtPort) SetPort(FRegularProtPort);
      break;
  }
  FUseTLS = AValue;
}

void TIdExplicitTLSClient::SetIOHandler(TIdIOHandler* AValue) {
  TIdTCPClientCustom::SetIOHandler(AValue);
  // Attaching a handler that cannot do TLS, or none, drops the mode to utNoTLSSupport, which also
  // moves a standard TLS port back to the regular port.
  if (SSLIOHandler() == nullptr && FUseTLS != utNoTLSSupport) SetUseTLS(utNoTLSSupport);
}

void TIdExplicitTLSClient::Connect() {
  // Checked before the handler is touched: switching PassThrough on a live TLS connection
  // would shut its TLS layer down although the connect is then refused.
  if (Connected()) throw EIdAlreadyConnected(RSAlreadyConnected);
  if (TIdSSLIOHandlerSocketBase* ssl = SSLIOHandler()) {
    // PassThrough on means the handler sends in the clear, so every mode except implicit TLS
    // starts unencrypted.
    ssl->SetPassThrough(FUseTLS != utUseImplicitTLS);
  }
  TIdTCPClientCustom::Connect();
}

void TIdExplicitTLSClient::TLSHandshake() {
  try {
    // Turning PassThrough off starts the handshake on the already open connection; without a TLS
    // handler nothing is switched and no error is raised.
    if (TIdSSLIOHandlerSocketBase* ssl = SSLIOHandler()) ssl->SetPassThrough(false);
  } catch (...) {
    // Half a handshake leaves nothing either side could still read; no QUIT can get through.
    Disconnect(false);
    if (OnTLSHandShakeFailed) OnTLSHandShakeFailed(this);
    throw;
  }
}

void TIdExplicitTLSClient::ProcessTLSNotAvail() {
  // The default answer lets only utUseExplicitTLS go on in the clear; the event may turn that
  // answer either way.
  bool goOn = FUseTLS == utUseExplicitTLS;
  if (OnTLSNotAvailable) OnTLSNotAvailable(this, goOn);
  if (goOn) return;
  // Here the connection in the clear still works, so this call passes true, unlike the
  // Disconnect(false) after a failed handshake.
  Disconnect(true);
  throw EIdTLSClientTLSNotAvailable(RSTLSClientTLSNotAvailable);
}

void TIdExplicitTLSClient::ProcessTLSNegCmdFailed() {
  // Same rule as ProcessTLSNotAvail, for a server that offered TLS but refused the switch command.
  bool goOn = FUseTLS == utUseExplicitTLS;
  if (OnTLSNegCmdFailed) OnTLSNegCmdFailed(this, goOn);
  if (goOn) return;
  Disconnect(true);
  throw EIdTLSClientTLSNegCmdFailed(RSTLSClientTLSNegCmdFailed);
}
