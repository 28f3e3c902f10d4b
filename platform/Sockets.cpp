// SPDX-License-Identifier: MIT
// POSIX side of the socket stack.
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>

#include <vector>

#include "platform/SocketErrors.h"

namespace Sockets {

namespace {

// Each thread keeps the errno of its own last failure, so a failure in another thread cannot
// overwrite it. Successful calls leave it as it is, and the next failing call in this thread
// replaces it.
thread_local int tLastErrno = 0;

// Takes errno at once, before any other library call can change it, and gives the -1 that every
// failing wrapper returns.
int32_t Fail() {
  tLastErrno = errno;
  return -1;
}

// Only the two transport family numbers have a native counterpart. Any other value gives -1, so
// Create and ResolveFirst reject the family before any system call.
int NativeFamily(int32_t family) {
  switch (family) {
    case kFamilyIPv4:
      return AF_INET;
    case kFamilyIPv6:
      return AF_INET6;
    default:
      return -1;
  }
}

// Fills a zeroed sockaddr_storage and returns the length the system call must be given. Any family
// other than kFamilyIPv6 is written as IPv4 from the first 4 bytes. The port goes to network byte
// order: 443 becomes the bytes 0x01 0xBB.
socklen_t ToSockaddr(const Address& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.family == kFamilyIPv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.bytes, 16);
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  std::memcpy(&s4->sin_addr, a.bytes, 4);
  return sizeof(sockaddr_in);
}

// The reset comes first, so an unknown family returns false and leaves a default Address behind.
bool FromSockaddr(const sockaddr* sa, Address& a) {
  a = Address{};
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = kFamilyIPv6;
    std::memcpy(a.bytes, &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
    return true;
  }
  if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = kFamilyIPv4;
    std::memcpy(a.bytes, &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
    return true;
  }
  return false;
}

// Maps a Windows option to its native level and name; false for one we do not know.
bool NativeOption(int32_t level, int32_t name, int& nlevel, int& nname, bool& isTime) {
  // isTime tells the callers to convert between milliseconds and timeval. It is cleared first, so
  // every false return also leaves it false.
  isTime = false;
  // Only the level and name pairs listed here are known. Any other pair makes SetOption and
  // GetOption fail with ENOPROTOOPT.
  if (level == 0xFFFF) {
    nlevel = SOL_SOCKET;
    switch (name) {
      case 0x0004:
        nname = SO_REUSEADDR;
        return true;
      case 0x0008:
        nname = SO_KEEPALIVE;
        return true;
      case 0x0020:
        nname = SO_BROADCAST;
        return true;
      case 0x1001:
        nname = SO_SNDBUF;
        return true;
      case 0x1002:
        nname = SO_RCVBUF;
        return true;
      case 0x1005:
        nname = SO_SNDTIMEO;
        isTime = true;
        return true;
      case 0x1006:
        nname = SO_RCVTIMEO;
        isTime = true;
        return true;
      case 0x1007:
        nname = SO_ERROR;
        return true;
      case 0x1008:
        nname = SO_TYPE;
        return true;
      default:
        return false;
    }
  }
  // At this level only name 1 is known; other names fall through to false.
  if (level == 6) {
    nlevel = IPPROTO_TCP;
    if (name == 1) {
      nname = TCP_NODELAY;
      return true;
    }
  }
  return false;
}

}  // namespace

// The errno is translated only when asked for. A thread with no failure yet holds 0, which
// FromErrno passes through as 0.
int32_t LastError() { return SocketErrors::FromErrno(tLastErrno); }

int64_t Create(int32_t family, int32_t type, int32_t protocol, bool nonBlocking) {
  const int nfamily = NativeFamily(family);
  if (nfamily < 0) {
    tLastErrno = EAFNOSUPPORT;
    return -1;
  }
  // Type 1 is stream, 2 datagram and 3 raw. Any other value fails with ESOCKTNOSUPPORT before any
  // system call.
  int ntype = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : type == 3 ? SOCK_RAW : -1;
  if (ntype < 0) {
    tLastErrno = ESOCKTNOSUPPORT;
    return -1;
  }
  // Setting close-on-exec and non-blocking in the socket call itself leaves no moment in which a
  // child started by exec could inherit the descriptor.
  ntype |= SOCK_CLOEXEC;
  if (nonBlocking) ntype |= SOCK_NONBLOCK;
  const int fd = ::socket(nfamily, ntype, protocol);
  if (fd < 0) return Fail();
  return fd;
}

int32_t Bind(int64_t fd, const Address& address) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(address, ss);
  if (::bind(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail();
  return 0;
}

// On a non-blocking socket this returns -1 with EINPROGRESS, which LastError reports as 10036.
// SocketWait::WaitForConnect then waits for that connect to finish.
int32_t Connect(int64_t fd, const Address& address) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(address, ss);
  if (::connect(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail();
  return 0;
}

// A socket whose family FromSockaddr does not know reports EAFNOSUPPORT and leaves a default
// Address.
int32_t LocalAddress(int64_t fd, Address& address) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail();
  }
  if (!FromSockaddr(reinterpret_cast<sockaddr*>(&ss), address)) {
    tLastErrno = EAFNOSUPPORT;
    return -1;
  }
  return 0;
}

// On an unconnected socket getpeername fails with ENOTCONN, which LastError reports as 10057.
int32_t PeerAddress(int64_t fd, Address& address) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail();
  }
  if (!FromSockaddr(reinterpret_cast<sockaddr*>(&ss), address)) {
    tLastErrno = EAFNOSUPPORT;
    return -1;
  }
  return 0;
}

// With MSG_NOSIGNAL, a send on a closed connection fails with EPIPE (10058) instead of raising
// SIGPIPE. An interrupted send is retried. A partial count is returned as it is, so the caller
// must loop over the rest.
int32_t Send(int64_t fd, const void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(fd), data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return Fail();
  }
}

// A return of 0 means the peer has closed its sending side. When a SO_RCVTIMEO wait expires, errno
// is EAGAIN, which LastError reports as 10060.
int32_t Receive(int64_t fd, void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(fd), data, size, 0);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return Fail();
  }
}

int32_t AcknowledgePromptly(int64_t fd) {
#ifdef TCP_QUICKACK
  const int on = 1;
  if (::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0) {
    return Fail();
  }
#else
  (void)fd;
#endif
  return 0;
}

int32_t SetCoalescing(int64_t fd, bool on) {
#ifdef TCP_CORK
  const int value = on ? 1 : 0;
  if (::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_CORK, &value, sizeof value) != 0) {
    return Fail();
  }
#else
  (void)fd;
  (void)on;
#endif
  return 0;
}

// how is passed through unchanged: on Linux 0, 1 and 2 are SHUT_RD, SHUT_WR and SHUT_RDWR.
int32_t Shutdown(int64_t fd, int32_t how) {
  if (::shutdown(static_cast<int>(fd), how) != 0) return Fail();
  return 0;
}

int32_t Close(int64_t fd) {
  if (::close(static_cast<int>(fd)) != 0) return Fail();
  return 0;
}

int32_t SetOption(int64_t fd, int32_t level, int32_t name, int32_t value) {
  int nlevel = 0, nname = 0;
  bool isTime = false;
  if (!NativeOption(level, name, nlevel, nname, isTime)) {
    tLastErrno = ENOPROTOOPT;
    return -1;
  }
  int rc;
  // The value is in milliseconds: 2500 becomes tv_sec 2 and tv_usec 500000. Zero or a negative
  // value leaves the timeval zero, which the system takes as no time-out.
  if (isTime) {
    timeval tv{};
    if (value > 0) {
      tv.tv_sec = value / 1000;
      tv.tv_usec = static_cast<suseconds_t>(value % 1000) * 1000;
    }
    rc = ::setsockopt(static_cast<int>(fd), nlevel, nname, &tv, sizeof tv);
  } else {
    // All other options are passed as a plain int: 0/1 for switches, a byte count for buffer
    // sizes.
    const int v = value;
    rc = ::setsockopt(static_cast<int>(fd), nlevel, nname, &v, sizeof v);
  }
  return rc == 0 ? 0 : Fail();
}

int32_t GetOption(int64_t fd, int32_t level, int32_t name, int32_t& value) {
  int nlevel = 0, nname = 0;
  bool isTime = false;
  if (!NativeOption(level, name, nlevel, nname, isTime)) {
    tLastErrno = ENOPROTOOPT;
    return -1;
  }
  if (isTime) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(static_cast<int>(fd), nlevel, nname, &tv, &len) != 0) return Fail();
    // The timeval is read back in milliseconds, and the sub-millisecond part is dropped: 2 s and
    // 500999 µs give 2500.
    value = static_cast<int32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return 0;
  }
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(static_cast<int>(fd), nlevel, nname, &v, &len) != 0) return Fail();
  // The native type is mapped back to the 1/2/3 numbering that Create uses; any other type is
  // passed on unchanged.
  if (nlevel == SOL_SOCKET && nname == SO_TYPE) {
    v = v == SOCK_STREAM ? 1 : v == SOCK_DGRAM ? 2 : v == SOCK_RAW ? 3 : v;
  } else if (nlevel == SOL_SOCKET && nname == SO_ERROR) {
    // SO_ERROR holds a pending errno. It is translated so that callers see the same numbers as
    // LastError.
    v = v == 0 ? 0 : SocketErrors::FromErrno(v);
  }
  value = v;
  return 0;
}

namespace {

// poll() until an event or the time-out. A signal ends poll early; the wait then goes on for
// what is left of the time-out only, so that signals arriving more often than the time-out
// cannot stretch it.
int32_t PollFor(std::vector<pollfd>& set, int32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  // A negative time-out becomes -1, which makes poll wait without limit. The deadline is then
  // never consulted.
  int waitMs = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    const int n = ::poll(set.data(), set.size(), waitMs);
    if (n >= 0) return n;
    if (errno != EINTR) return Fail();
    if (timeoutMs >= 0) {
      // Rounding up turns a leftover of 0.4 ms into 1 ms, so the wait cannot end before the
      // deadline. Once the deadline has passed, a 0 wait polls one more time without blocking.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

}  // namespace

int32_t WaitReadable(const int64_t* fds, size_t count, int32_t timeoutMs) {
  // poll() rather than select(): descriptors above FD_SETSIZE must not corrupt the stack.
  std::vector<pollfd> set(count);
  // Only POLLIN is asked for, but poll also reports errors and hang-ups, and these count in the
  // result. So a failed or closed socket ends the wait as ready. With count 0 the call only waits
  // out the time-out.
  for (size_t i = 0; i < count; ++i) {
    set[i].fd = static_cast<int>(fds[i]);
    set[i].events = POLLIN;
  }
  return PollFor(set, timeoutMs);
}

int32_t WaitWritable(int64_t fd, int32_t timeoutMs) {
  std::vector<pollfd> set(1);
  set[0].fd = static_cast<int>(fd);
  set[0].events = POLLOUT;
  const int32_t n = PollFor(set, timeoutMs);
  // poll's count is collapsed to 1. An error or hang-up also counts as writable, and the following
  // send then reports the failure.
  return n > 0 ? 1 : n;
}

int32_t SendNoWait(int64_t fd, const void* data, size_t size) {
  for (;;) {
    // MSG_DONTWAIT makes this one send non-blocking, even on a blocking socket.
    const ssize_t n = ::send(static_cast<int>(fd), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int32_t>(n);
    // A full buffer is not a failure: 0 is returned and LastError keeps its earlier value. A size
    // of 0 also returns 0.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return Fail();
  }
}

bool HostName(char* buffer, size_t size) { return ::gethostname(buffer, size) == 0; }

int32_t ResolveFirst(std::string_view utf8Name, int32_t family, Address& address) {
  const int nfamily = NativeFamily(family);
  // The resolver's failures are returned directly, never through LastError.
  if (nfamily < 0) return SocketErrors::WSAEAFNOSUPPORT;
  addrinfo hints{};
  hints.ai_family = nfamily;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_IDN;
  // The resolver converts international names from the thread's locale charset; give it a
  // UTF-8 locale for this call so the conversion does not depend on the process locale.
  static locale_t utf8Locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // previous stays null when the UTF-8 locale could not be made. Then the locale is neither
  // switched nor restored. A thread on the global locale gets LC_GLOBAL_LOCALE back, which is not
  // null, so it is restored.
  locale_t previous = nullptr;
  if (utf8Locale != nullptr) previous = ::uselocale(utf8Locale);
  const std::string name(utf8Name);
  addrinfo* list = nullptr;
  // errno is cleared so that an EAI_SYSTEM without errno set reads as 0. FromResolverError turns
  // that 0 into 11003, never success.
  errno = 0;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  // errno is saved before uselocale can change it.
  const int savedErrno = errno;
  if (previous != nullptr) ::uselocale(previous);
  if (rc != 0) {
    return SocketErrors::FromResolverError(rc, savedErrno);
  }
  // Only the first entry is used. If it has no address, or its family is unknown, the result is
  // WSANO_DATA (11004). Address holds a copy, so the list can be freed afterwards.
  int32_t result = SocketErrors::WSANO_DATA;
  if (list != nullptr && list->ai_addr != nullptr && FromSockaddr(list->ai_addr, address)) {
    result = 0;
  }
  ::freeaddrinfo(list);
  return result;
}

bool ParseIPv6(std::string_view text, uint8_t bytes[16]) {
  const std::string s(text);
  in6_addr a{};
  // inet_pton needs a terminated string, hence the copy. Brackets, a port or a zone suffix make it
  // fail, and then bytes is left untouched.
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
  std::memcpy(bytes, &a, 16);
  return true;
}

}  // namespace Sockets
