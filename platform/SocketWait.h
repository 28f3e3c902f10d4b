// SPDX-License-Identifier: MIT
// Bounded waits on a socket: the pieces a connect time-out needs that the plain socket calls do
// not offer (switching a socket to non-blocking mode, waiting for a connect in progress to
// finish), and what tells a slow write that still moves from one that has stalled.
#pragma once

#include <cstdint>

namespace SocketWait {

// Switches the socket between blocking and non-blocking mode. Returns 0, or the Windows socket
// error number of the failure.
int32_t SetNonBlocking(int64_t fd, bool nonBlocking);

enum class ConnectWait { Finished, TimedOut };

// Waits at most timeoutMs (negative: no limit) for a connect started on a non-blocking socket
// to finish. When it has finished, error receives its outcome: 0 for connected, else the
// Windows socket error number (10061 for a refusal). A failing wait also counts as finished,
// with its own error number.
ConnectWait WaitForConnect(int64_t fd, int32_t timeoutMs, int32_t& error);

// Keeps the bytes queued in a TCP socket but not yet sent to at most about `bytes`
// (TCP_NOTSENT_LOWAT): the socket then takes more, and says it is writable, as soon as some
// have gone out, rather than after a large part of an automatically grown send buffer has
// drained. Bytes already sent and awaiting acknowledgement are not limited, so a fast peer is
// fed at its own pace. Returns 0, or the Windows socket error number of the failure; 0 where the
// system has no such option.
int32_t LimitUnsentBytes(int64_t fd, int32_t bytes);

// How many bytes the peer of a TCP socket has acknowledged since the connection began: a count
// that grows as long as our bytes reach it, however slowly. -1 where the system cannot tell.
int64_t BytesAcknowledged(int64_t fd);

}  // namespace SocketWait
