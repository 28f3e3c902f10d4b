// SPDX-License-Identifier: MIT
// Socket object over the process-wide socket stack.
#include "transport/IdSocketHandle.h"

#include <algorithm>

#include "platform/SocketErrors.h"
#include "platform/SocketWait.h"
#include "platform/Sockets.h"

namespace {

// The two answers a non-blocking connect gives while the handshake is still under way;
// ConnectWithin waits for the outcome on either of them instead of raising.
bool ConnectInProgress(int32_t error) {
  return error == SocketErrors::WSAEWOULDBLOCK || error == SocketErrors::WSAEINPROGRESS;
}

}  // namespace

TIdSocketHandle::TIdSocketHandle() = default;

TIdSocketHandle::~TIdSocketHandle() { CloseSocket(); }

// CloseSocket comes first, so allocating again on an object that still holds a socket releases the
// old one. The new handle is published under FConnectionHandle, so a concurrent CloseSocket sees
// either no socket or a fully recorded one.
void TIdSocketHandle::AllocateSocket(int32_t ASocketType, int32_t AProtocol) {
  CloseSocket();
  const TIdStackSocketHandle handle = GStack->NewSocketHandle(ASocketType, AProtocol, FIPVersion);
  {
    std::lock_guard<std::mutex> lock(FConnectionHandle);
    FHandle = handle;
    FHandleAllocated = true;
  }
  FReadSocketList.Add(handle);
  FSocketType = GStack->GetSocketOption(handle, Id_SOL_SOCKET, Id_SO_TYPE);
  if (FSocketType == Id_SOCK_STREAM) {
    // TCP_NODELAY reads 0 while Nagle's algorithm is on, so FUseNagle mirrors the socket's real
    // setting and a later SetUseNagle with the same wish makes no system call.
    FUseNagle = GStack->GetSocketOption(handle, Id_IPPROTO_TCP, Id_TCP_NODELAY) == 0;
  }
}

void TIdSocketHandle::Bind() {
  SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, FReuseSocket == rsTrue ? Id_SO_True : Id_SO_False);
  // The range applies only when no fixed port is set and both ends are non-zero. For example, Port
  // 0 with range 5000..5002 tries 5000, 5001, 5002 in turn, while Port 0 with Min 5000 and Max 0
  // does a plain bind to port 0.
  if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
    if (FClientPortMin > FClientPortMax) {
      throw EIdInvalidPortRange(Format(RSInvalidPortRange, {FClientPortMin, FClientPortMax}));
    }
    if (!BindPortReserved()) {
      throw EIdCanNotBindPortInRange(Format(RSCannotBindRange, {FClientPortMin, FClientPortMax}));
    }
    return;
  }
  // Any failure of the plain bind, including a bad IP text, is wrapped, with the original kept as
  // the inner exception.
  try {
    GStack->Bind(FHandle, FIP, FPort, FIPVersion);
    UpdateBindingLocal();
  } catch (const Exception&) {
    throw EIdCouldNotBindSocket(RSCouldNotBindSocket, std::current_exception());
  }
}

bool TIdSocketHandle::BindPortReserved() {
  // A uint32_t counter keeps the loop finite: with FClientPortMax 65535 a uint16_t counter would
  // wrap from 65535 back to 0 and never exceed the maximum.
  for (uint32_t port = FClientPortMin; port <= FClientPortMax; ++port) {
    try {
      GStack->Bind(FHandle, FIP, static_cast<uint16_t>(port), FIPVersion);
    } catch (const EIdSocketError&) {
      continue;  // taken: try the next one
    }
    // Only a successful bind reads back the local address; after the last port fails, false makes
    // Bind raise EIdCanNotBindPortInRange.
    UpdateBindingLocal();
    return true;
  }
  return false;
}

void TIdSocketHandle::Connect() {
  GStack->Connect(FHandle, FPeerIP, FPeerPort, FIPVersion);
  // If another thread closed the socket while the blocking connect ran, the read-back finds no
  // handle and is skipped.
  ReadBackAfterConnect();
}

bool TIdSocketHandle::ConnectWithin(int32_t ATimeout) {
  // A blocking connect cannot be interrupted on every system (closing the socket from another
  // thread does not end it on Linux), so the connect runs non-blocking and its answer is waited
  // for with a deadline. The socket is blocking again for everything that follows.
  const TIdStackSocketHandle handle = FHandle;
  // The handle is copied once, so the mode switch, the connect and the wait all act on the same
  // socket even if CloseSocket invalidates FHandle meanwhile.
  const auto fd = static_cast<int64_t>(handle);
  if (const int32_t err = SocketWait::SetNonBlocking(fd, true)) GStack->RaiseSocketError(err);
  // The destructor restores blocking mode on every way out: the success return, the false return
  // at the deadline, and every raise.
  struct BlockingAgain {
    int64_t fd;
    ~BlockingAgain() { SocketWait::SetNonBlocking(fd, false); }
  } restore{fd};

  try {
    GStack->Connect(handle, FPeerIP, FPeerPort, FIPVersion);
  } catch (const EIdSocketError& e) {
    // Only an in-progress answer leads to the wait; an immediate refusal or other error propagates
    // unchanged, and a connect that completes at once falls through to the read-back.
    if (!ConnectInProgress(e.LastError())) throw;
    int32_t err = 0;
    if (SocketWait::WaitForConnect(fd, ATimeout, err) == SocketWait::ConnectWait::TimedOut) {
      return false;
    }
    // err carries the connect's own outcome once the wait ends; a non-zero value is raised as the
    // socket error it names.
    if (err != 0) GStack->RaiseSocketError(err);
  }
  ReadBackAfterConnect();
  return true;
}

void TIdSocketHandle::ReadBackAfterConnect() {
  std::lock_guard<std::mutex> lock(FConnectionHandle);
  // After CloseSocket the handle can no longer be queried, so the addresses keep whatever they
  // held.
  if (!FHandleAllocated) return;
  UpdateBindingLocal();
  UpdateBindingPeer();
}

void TIdSocketHandle::CloseSocket() {
  std::lock_guard<std::mutex> lock(FConnectionHandle);
  if (!FHandleAllocated) return;
  // The flag turns false under the lock before any system call, so a second or concurrent call
  // returns at once and the handle is closed exactly once.
  FHandleAllocated = false;
  // Results are of no use here: the socket is gone either way.
  GStack->WSShutdown(FHandle, Id_SD_Send);
  GStack->WSCloseSocket(FHandle);
  // The handle leaves the read list before FHandle is invalidated, so SelectRead finds nothing
  // left to wait on.
  FReadSocketList.Remove(FHandle);
  FHandle = Id_INVALID_SOCKET;
}

void TIdSocketHandle::Reset(bool AResetLocal) {
  // A socket still open here would otherwise be forgotten without being closed.
  CloseSocket();
  FReadSocketList.Clear();
  FHandle = Id_INVALID_SOCKET;
  if (AResetLocal) {
    FIP.clear();
    FPort = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  // The socket is closed by now, so the family is reset directly rather than through SetIPVersion.
  FIPVersion = Id_IPv4;
}

void TIdSocketHandle::SetPeer(const std::u16string& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  FPeerIP = AIP;
  FPeerPort = APort;
  // Goes through SetIPVersion, so naming a peer of another family while a socket is open raises.
  SetIPVersion(AIPVersion);
}

bool TIdSocketHandle::Readable(int32_t AMSec) {
  // IdTimeoutDefault counts as no limit; Select then turns every negative value into -1 for the
  // wait.
  if (AMSec == IdTimeoutDefault) AMSec = IdTimeoutInfinite;
  if (!FHandleAllocated) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  return Select(AMSec);
}

bool TIdSocketHandle::Select(int32_t ATimeout) {
  return FReadSocketList.SelectRead(ATimeout < 0 ? -1 : ATimeout);
}

int32_t TIdSocketHandle::Send(const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize) {
  return GStack->Send(FHandle, ABuffer, AOffset, ASize);
}

bool TIdSocketHandle::WaitWritable(int32_t AMSec) {
  if (!FHandleAllocated) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  const int32_t n = Sockets::WaitWritable(static_cast<int64_t>(FHandle), AMSec < 0 ? -1 : AMSec);
  // Below 0 is a failed wait, 0 the time-out, and above 0 room to send.
  if (n < 0) GStack->RaiseLastSocketError();
  return n > 0;
}

int32_t TIdSocketHandle::SendNoWait(const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize) {
  // Offset and size are cut to the array. For example, with a 10-byte buffer, AOffset 8 and ASize
  // 5 send 2 bytes; AOffset 12 or a negative ASize sends none.
  AOffset = std::clamp<int32_t>(AOffset, 0, static_cast<int32_t>(ABuffer.size()));
  const int32_t n = std::min<int32_t>(ASize, static_cast<int32_t>(ABuffer.size()) - AOffset);
  const int32_t sent = Sockets::SendNoWait(static_cast<int64_t>(FHandle), ABuffer.data() + AOffset,
                                           static_cast<size_t>(std::max(n, 0)));
  if (sent < 0) GStack->RaiseLastSocketError();
  return sent;
}

int32_t TIdSocketHandle::Receive(TIdBytes& VBuffer) { return GStack->Receive(FHandle, VBuffer); }

void TIdSocketHandle::SetSockOpt(int32_t ALevel, int32_t AOptName, int32_t AOptVal) {
  GStack->SetSocketOption(FHandle, ALevel, AOptName, AOptVal);
}

void TIdSocketHandle::GetSockOpt(int32_t ALevel, int32_t AOptName, int32_t& VOptVal) {
  VOptVal = GStack->GetSocketOption(FHandle, ALevel, AOptName);
}

void TIdSocketHandle::SetUseNagle(bool AValue) {
  // The cache is updated even without a socket; AllocateSocket later overwrites it with the new
  // socket's real setting.
  if (AValue == FUseNagle) return;
  if (FHandleAllocated && FSocketType == Id_SOCK_STREAM) {
    // TCP_NODELAY is the inverse of Nagle: keeping Nagle sets it off, dropping Nagle sets it on.
    SetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, AValue ? Id_SO_False : Id_SO_True);
  }
  FUseNagle = AValue;
}

void TIdSocketHandle::AcknowledgePromptly() {
  if (FHandleAllocated && FSocketType == Id_SOCK_STREAM) {
    Sockets::AcknowledgePromptly(static_cast<int64_t>(FHandle));
  }
}

void TIdSocketHandle::SetCoalescing(bool AValue) {
  if (FHandleAllocated && FSocketType == Id_SOCK_STREAM) {
    Sockets::SetCoalescing(static_cast<int64_t>(FHandle), AValue);
  }
}

void TIdSocketHandle::LimitUnsentBytes(int32_t ABytes) {
  if (FHandleAllocated && FSocketType == Id_SOCK_STREAM) {
    SocketWait::LimitUnsentBytes(static_cast<int64_t>(FHandle), ABytes);
  }
}

int64_t TIdSocketHandle::BytesAcknowledged() const {
  // Datagram sockets answer -1 as well, since only a stream has an acknowledged byte count.
  if (!FHandleAllocated || FSocketType != Id_SOCK_STREAM) return -1;
  return SocketWait::BytesAcknowledged(static_cast<int64_t>(FHandle));
}

void TIdSocketHandle::UpdateBindingLocal() {
  TIdIPVersion version = FIPVersion;
  // The family read back lands in a copy, so only FIP and FPort change here, never FIPVersion.
  GStack->GetSocketName(FHandle, FIP, FPort, version);
}

void TIdSocketHandle::UpdateBindingPeer() {
  TIdIPVersion version = FIPVersion;
  GStack->GetPeerName(FHandle, FPeerIP, FPeerPort, version);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == FIPVersion) return;
  // The open socket was created for the current family, so only an object without a socket may
  // switch.
  if (FHandleAllocated) throw EIdCannotSetIPVersionWhenConnected(RSCannotSetIPVersionWhenConnected);
  FIPVersion = AValue;
}
