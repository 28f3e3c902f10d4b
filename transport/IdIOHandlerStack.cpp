// SPDX-License-Identifier: MIT
// Plain TCP handler: resolution, connect with time-out, socket reads and writes.
#include "transport/IdIOHandlerStack.h"

namespace {

// Clients that are given no handler of their own talk plain TCP.
[[maybe_unused]] const bool kRegisteredAsDefault =
    (TIdIOHandler::SetDefaultClass<TIdIOHandlerStack>(), true);

}  // namespace

void TIdIOHandlerStack::ConnectClient() {
  TIdIOHandlerSocket::ConnectClient();
  const std::u16string host = Host();
  std::u16string address;
  // An address of the handler's family is used as it is written; only names are looked up.
  const bool literal =
      FIPVersion == Id_IPv4 ? GStack->IsIP(host) : FIPVersion == Id_IPv6 && GStack->IsIPv6(host);
  if (literal) {
    address = host;
  } else {
    DoStatus(hsResolving, {host});
    address = GStack->ResolveHost(host, FIPVersion);
  }
  FBinding->SetPeer(address, static_cast<uint16_t>(Port()), FIPVersion);
  DoStatus(hsConnecting, {address});
  // 0 and the negative values all mean that the connect may take as long as the system lets it.
  const int32_t timeout = ConnectTimeout();
  // A session deadline that comes before the connect time-out ends the attempt instead.
  const int32_t own = timeout > 0 ? timeout : IdTimeoutInfinite;
  const int32_t bounded = BoundedWait(own, false);
  if (bounded >= 0 && (own < 0 || bounded < own)) {
    if (FBinding->ConnectWithin(bounded)) return;
    Close();
    throw EIdSessionTimeout(RSSessionTimeout);
  }
  if (timeout > 0) {
    DoConnectTimeout(timeout);
  } else {
    FBinding->Connect();
  }
}

void TIdIOHandlerStack::DoConnectTimeout(int32_t ATimeout) {
  if (FBinding->ConnectWithin(ATimeout)) return;
  // The attempt has already been abandoned; closing (virtual, so a TLS handler drops its
  // state too) releases the socket before the caller hears of the time-out.
  Close();
  throw EIdConnectTimeout(RSConnectTimeout);
}

bool TIdIOHandlerStack::Connected() {
  try {
    ReadFromSource(false, 0, false);
  } catch (const EIdSocketError& e) {
    if (SocketErrors::EndsConnection(e.LastError())) return false;
    throw;
  }
  return TIdIOHandlerSocket::Connected();
}

bool TIdIOHandlerStack::Readable(int32_t AMSec) {
  if (!FBinding) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  return FBinding->Readable(AMSec);
}

void TIdIOHandlerStack::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool disconnected;
  if (ClosedGracefully()) {
    if (BindingAllocated()) {
      Close();
      DoStatus(hsDisconnected);
    }
    disconnected = true;
  } else {
    disconnected = !BindingAllocated();
  }
  if (disconnected && (InputBufferIsEmpty() || AIgnoreBuffer) && ARaiseExceptionIfDisconnected) {
    throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  }
}

int32_t TIdIOHandlerStack::ReadDataFromSource(TIdBytes& VBuffer) {
  // An answer is awaited: acknowledge what arrives at once. A peer that writes twice in a row
  // (a TLS server's handshake end, then its greeting) would otherwise hold its second write
  // behind Nagle's algorithm until our delayed acknowledgement.
  FBinding->AcknowledgePromptly();
  return FBinding->Receive(VBuffer);
}

int32_t TIdIOHandlerStack::WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset,
                                             int32_t ALength) {
  if (BoundedWait(IdTimeoutInfinite, true) < 0) return FBinding->Send(ABuffer, AOffset, ALength);
  // A blocking send waits as long as the peer leaves its window shut, whatever bounds the
  // conversation has; so wait for room within the bounds, then send what fits.
  for (;;) {
    if (!WaitForRoomToSend()) {
      CheckSessionBounds(true);
      // Not the session's bounds: the write's own time-out.
      GStack->RaiseSocketError(Id_WSAETIMEDOUT);
    }
    const int32_t sent = FBinding->SendNoWait(ABuffer, AOffset, ALength);
    if (sent > 0 || ALength <= 0) return sent;
  }
}
