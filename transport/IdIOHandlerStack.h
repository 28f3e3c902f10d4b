// SPDX-License-Identifier: MIT
// The plain TCP connection handler: socket reads and writes, readiness waits, disconnection
// checks, and the connect with its time-out.
#pragma once

#include "transport/IdIOHandlerSocket.h"

class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  explicit TIdIOHandlerStack(TComponent* owner) : TIdIOHandlerSocket(owner) {}

  // Socket creation and bind, then resolution of the host (a dotted address is used as it is)
  // and the connect, bounded by ConnectTimeout when that is above 0. At the deadline the
  // attempt is abandoned, the handler closed, and EIdConnectTimeout raised.
  void ConnectClient() override;
  // Reads what has already arrived first; a connection aborted, reset or shut down (10053,
  // 10054, 10058) answers false instead of raising.
  bool Connected() override;
  // Waits up to AMSec ms for the socket to become readable; -1: no limit.
  bool Readable(int32_t AMSec = IdTimeoutDefault) override;

  // After the peer has closed: closes the socket; raises EIdConnClosedGracefully when asked
  // and no unread input is left (or the input is to be ignored).
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true,
                          bool AIgnoreBuffer = false) override;
  int32_t ReadDataFromSource(TIdBytes& VBuffer) override;
  int32_t WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;

 protected:
  // Connect bounded by ATimeout ms; see ConnectClient.
  void DoConnectTimeout(int32_t ATimeout);
};
