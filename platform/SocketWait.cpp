// SPDX-License-Identifier: MIT
// Non-blocking mode and the wait for a connect in progress, with poll; the progress of a write
// from the kernel's own counts.
#include "platform/SocketWait.h"

#include <fcntl.h>
// The kernel's own tcp_info: the C library's copy stops before the acknowledged-bytes count.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

#include "platform/SocketErrors.h"

namespace SocketWait {

int32_t SetNonBlocking(int64_t fd, bool nonBlocking) {
  const int s = static_cast<int>(fd);
  const int flags = fcntl(s, F_GETFL);
  if (flags < 0) return SocketErrors::FromErrno(errno);
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(s, F_SETFL, wanted) < 0) return SocketErrors::FromErrno(errno);
  return 0;
}

ConnectWait WaitForConnect(int64_t fd, int32_t timeoutMs, int32_t& error) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  pollfd p{static_cast<int>(fd), POLLOUT, 0};
  for (;;) {
    int waitMs = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ConnectWait::TimedOut;
      waitMs = static_cast<int>(left);
    }
    const int r = poll(&p, 1, waitMs);
    if (r < 0) {
      // A signal cuts the wait short; the deadline above still holds.
      if (errno == EINTR) continue;
      error = SocketErrors::FromErrno(errno);
      return ConnectWait::Finished;
    }
    if (r == 0) continue;  // the deadline check above decides
    int soError = 0;
    socklen_t len = sizeof soError;
    if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    error = soError == 0 ? 0 : SocketErrors::FromErrno(soError);
    return ConnectWait::Finished;
  }
}

int32_t LimitUnsentBytes(int64_t fd, int32_t bytes) {
#ifdef TCP_NOTSENT_LOWAT
  const int value = bytes;
  if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) != 0)
    return SocketErrors::FromErrno(errno);
#else
  (void)fd;
  (void)bytes;
#endif
  return 0;
}

int64_t BytesAcknowledged(int64_t fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // An older kernel fills in less of the structure and says how much.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
  return static_cast<int64_t>(info.tcpi_bytes_acked);
}

}  // namespace SocketWait
