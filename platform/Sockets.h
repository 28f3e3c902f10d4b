// SPDX-License-Identifier: MIT
// Thin wrappers over the C library's sockets, in the terms of the Windows socket interface the
// transport layer is written against: family, level and option numbers are the Windows ones,
// and failures are reported as Windows socket error numbers (platform/SocketErrors.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Sockets {

// Address families as the transport numbers them.
constexpr int32_t kFamilyIPv4 = 2;
constexpr int32_t kFamilyIPv6 = 23;

// An IPv4 (4 bytes used) or IPv6 (16 bytes) address and a port in host byte order.
struct Address {
  int32_t family = kFamilyIPv4;
  uint8_t bytes[16] = {};
  uint16_t port = 0;
};

// Each call below returns -1 on failure (or the documented value) and leaves the error for
// LastError(), which must be read before the next socket call of the same thread.
int32_t LastError();

// A new socket (close-on-exec); -1 on failure.
int64_t Create(int32_t family, int32_t type, int32_t protocol, bool nonBlocking);
int32_t Bind(int64_t fd, const Address& address);
int32_t Connect(int64_t fd, const Address& address);
int32_t LocalAddress(int64_t fd, Address& address);
int32_t PeerAddress(int64_t fd, Address& address);
// Sends without raising SIGPIPE on a connection the peer has closed (that is error 10058).
int32_t Send(int64_t fd, const void* data, size_t size);
int32_t Receive(int64_t fd, void* data, size_t size);
// how: 0 receive, 1 send, 2 both.
int32_t Shutdown(int64_t fd, int32_t how);
int32_t Close(int64_t fd);
// Acknowledges received data at once instead of after the delayed-ACK timer, and sends an
// acknowledgement that is already due now (TCP_QUICKACK). The system drops the request again on
// its own after a while, so it is renewed before every read. 0, or -1 where the system refuses;
// does nothing (0) where the system has no such option.
int32_t AcknowledgePromptly(int64_t fd);
// While on, partial segments are held back so that a run of small writes leaves as full segments
// (TCP_CORK); switching it off sends what is held at once. Nagle's algorithm is not touched.
// 0, or -1 where the system refuses; does nothing (0) where the system has no such option.
int32_t SetCoalescing(int64_t fd, bool on);
// Integer options by their Windows level and name. SO_RCVTIMEO/SO_SNDTIMEO take milliseconds.
int32_t SetOption(int64_t fd, int32_t level, int32_t name, int32_t value);
int32_t GetOption(int64_t fd, int32_t level, int32_t name, int32_t& value);
// Waits until one of the sockets is readable or timeoutMs passes (negative: no limit); signals
// do not lengthen the wait. Returns the number of readable sockets, 0 on time-out, -1 on failure.
int32_t WaitReadable(const int64_t* fds, size_t count, int32_t timeoutMs);
// The same for room to send on one socket: 1 when writable, 0 on time-out, -1 on failure.
int32_t WaitWritable(int64_t fd, int32_t timeoutMs);
// Sends what fits into the socket's buffer now, without waiting (and without SIGPIPE). Returns
// the count taken, 0 when nothing fits at the moment, -1 on failure.
int32_t SendNoWait(int64_t fd, const void* data, size_t size);

// The local host name; false on failure.
bool HostName(char* buffer, size_t size);

// Resolves a host name (UTF-8; international names are converted by the resolver) to the first
// address of the given family for a stream socket. Returns 0 or a Windows socket error number.
int32_t ResolveFirst(std::string_view utf8Name, int32_t family, Address& address);

// IPv6 text to its 16 bytes; false when the text is not an IPv6 address.
bool ParseIPv6(std::string_view text, uint8_t bytes[16]);

}  // namespace Sockets
