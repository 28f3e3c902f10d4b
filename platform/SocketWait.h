// SPDX-License-Identifier: MIT
// Bounded waits on a connecting socket: the pieces a connect time-out needs that the plain
// socket calls do not offer (switching a socket to non-blocking mode, waiting for a connect in
// progress to finish).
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

}  // namespace SocketWait
