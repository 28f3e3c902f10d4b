// SPDX-License-Identifier: MIT
// Socket handler: socket object lifetime, bind, destination text and socket error filtering.
#include "transport/IdIOHandlerSocket.h"

#include <algorithm>

namespace {

// Longest port text looked at after the last ':' of a destination.
constexpr size_t kMaxPortText = 255;

// How often a write that waits for room looks whether its bytes still reach the peer. The
// bounds it serves are seconds long; a look is one system call.
constexpr int32_t kDeliveryLookMs = 100;

}  // namespace

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* owner) : TIdIOHandler(owner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  // Watchers hear of the destruction while the handler is still whole.
  BeforeDestruction();
  FBinding.reset();
}

void TIdIOHandlerSocket::Open() {
  TIdIOHandler::Open();
  if (!FBinding) {
    FBinding = std::make_unique<TIdSocketHandle>();
  } else {
    FBinding->Reset(true);
  }
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  if (!Host().empty() && Port() > 0) ConnectClient();
}

void TIdIOHandlerSocket::Close() {
  if (FBinding) FBinding->CloseSocket();
  TIdIOHandler::Close();
}

bool TIdIOHandlerSocket::Connected() {
  return (BindingAllocated() && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

void TIdIOHandlerSocket::SetDestination(const std::u16string& AValue) {
  const size_t colon = AValue.rfind(u':');
  if (colon == std::u16string::npos) return;
  const std::u16string portText = Trim(std::u16string_view(AValue).substr(colon + 1, kMaxPortText));
  int32_t port = 0;
  // A number that is no port at all counts as missing rather than being cut to 16 bits.
  if (!TryStrToInt(portText, port) || port < 0 || port > 65535) port = FDefaultPort;
  SetHost(AValue.substr(0, colon));
  SetPort(port);
}

std::u16string TIdIOHandlerSocket::GetDestination() {
  std::u16string result = Host();
  if (Port() > 0 && Port() != FDefaultPort) result += u":" + IntToStr(Port());
  return result;
}

void TIdIOHandlerSocket::ConnectClient() {
  DoBeforeBind();
  FBinding->SetIPVersion(FIPVersion);
  FBinding->AllocateSocket(Id_SOCK_STREAM, 0);
  DoSocketAllocated();
  if (!FBoundIP.empty()) FBinding->SetIP(FBoundIP);
  FBinding->SetPort(FBoundPort);
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  FBinding->SetReuseSocket(FReuseSocket);
  FBinding->Bind();
  FBinding->SetUseNagle(FUseNagle);
  FBinding->LimitUnsentBytes(IdUnsentBytesLimit);
  DoAfterBind();
}

void TIdIOHandlerSocket::DoSetCoalescing(bool AValue) {
  if (FBinding) FBinding->SetCoalescing(AValue);
}

int64_t TIdIOHandlerSocket::BytesDelivered() const {
  return FBinding ? FBinding->BytesAcknowledged() : -1;
}

bool TIdIOHandlerSocket::WaitForRoomToSend() {
  if (!FBinding) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  for (;;) {
    // Looked at before the bounds are judged: a write that never had to wait has not been
    // looked at for a while, and its bytes have been leaving all along.
    NoteDelivery();
    const int32_t bound = BoundedWait(IdTimeoutInfinite, true);
    if (bound == 0) return false;
    // The system says the socket is writable only once much of what it holds has gone, which
    // on a slow link takes longer than the bounds: wait in short steps and look in between.
    const int32_t wait = bound < 0 ? bound : std::min(bound, kDeliveryLookMs);
    if (FBinding->WaitWritable(wait)) return true;
  }
}

void TIdIOHandlerSocket::DoBeforeBind() {
  if (OnBeforeBind) OnBeforeBind(this);
}

void TIdIOHandlerSocket::DoAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdIOHandlerSocket::DoSocketAllocated() {
  if (OnSocketAllocated) OnSocketAllocated(this);
}

int32_t TIdIOHandlerSocket::CheckForError(int32_t ALastResult) {
  // A time-out is returned as well: the read loop decides what an expired wait means.
  return GStack->CheckForSocketError(
      ALastResult, {Id_WSAESHUTDOWN, Id_WSAECONNABORTED, Id_WSAECONNRESET, Id_WSAETIMEDOUT});
}

void TIdIOHandlerSocket::RaiseError(int32_t AError) { GStack->RaiseSocketError(AError); }
