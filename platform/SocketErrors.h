// SPDX-License-Identifier: MIT
// Translation of the C library's socket and resolver errors into the Windows socket error
// numbers that the transport layer, its error texts and its ignore lists are written against.
#pragma once

#include <cstdint>

namespace SocketErrors {

// The numbers the code tests for by name. Every layer spells them from here; the transport
// layer re-exports them under its Id_WSA... names.
inline constexpr int32_t WSAEINTR = 10004;
inline constexpr int32_t WSAEINVAL = 10022;
inline constexpr int32_t WSAEWOULDBLOCK = 10035;
inline constexpr int32_t WSAEINPROGRESS = 10036;
inline constexpr int32_t WSAENOTSOCK = 10038;
inline constexpr int32_t WSAEAFNOSUPPORT = 10047;
inline constexpr int32_t WSAECONNABORTED = 10053;
inline constexpr int32_t WSAECONNRESET = 10054;
inline constexpr int32_t WSAESHUTDOWN = 10058;
inline constexpr int32_t WSAETIMEDOUT = 10060;
inline constexpr int32_t WSAECONNREFUSED = 10061;
inline constexpr int32_t WSAHOST_NOT_FOUND = 11001;
inline constexpr int32_t WSATRY_AGAIN = 11002;
inline constexpr int32_t WSANO_RECOVERY = 11003;
inline constexpr int32_t WSANO_DATA = 11004;

// True for the errors with which a connection ends the ordinary way: the peer reset or
// abandoned it, or it was shut down. Readers report these as the end of the data, not as a
// failure.
constexpr bool EndsConnection(int32_t error) {
  return error == WSAECONNABORTED || error == WSAECONNRESET || error == WSAESHUTDOWN;
}

// The Windows socket error number for an errno value. EAGAIN/EWOULDBLOCK count as a time-out
// (10060): our sockets are blocking, so they only come back when a SO_RCVTIMEO/SO_SNDTIMEO wait
// expired. An errno without a counterpart is returned unchanged.
int32_t FromErrno(int err);

// The socket error number for a getaddrinfo() result. savedErrno is errno as it was right after
// the call (EAI_SYSTEM reports the real cause there). 0 stays 0.
int32_t FromResolverError(int eaiCode, int savedErrno);

}  // namespace SocketErrors
