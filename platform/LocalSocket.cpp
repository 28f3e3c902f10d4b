// SPDX-License-Identifier: MIT
// The question over a non-blocking AF_UNIX stream socket.
#include "platform/LocalSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/DescriptorWait.h"

LocalAnswer AskLocalSocket(const std::string& path, std::string_view request, int limitMs) {
  sockaddr_un addr{};
  // The path and its NUL must fit in sun_path. A longer path is answered Refused rather than cut
  // short to name some other socket.
  if (path.size() >= sizeof(addr.sun_path)) return LocalAnswer::Refused;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LocalAnswer::Refused;
  LocalAnswer answer = LocalAnswer::Refused;
  // On this non-blocking socket, connecting to a Unix stream socket whose backlog is full fails
  // with EAGAIN instead of waiting. Every other failure leaves Refused.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial send counts as not sent.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      answer = LocalAnswer::Silent;
      if (ReadableBefore(fd, MonotonicMs() + limitMs)) {
        char reply[32];
        // Any positive count is a reply. Zero (the server closed) or an error gives Refused.
        answer =
            recv(fd, reply, sizeof reply, 0) > 0 ? LocalAnswer::Answered : LocalAnswer::Refused;
      }
    }
  } else if (errno == EAGAIN) {
    // The server's queue of connections is full: it has stopped taking them.
    answer = LocalAnswer::Silent;
  }
  close(fd);
  return answer;
}
