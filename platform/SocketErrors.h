// Translation of the C library's socket and resolver errors into the Windows socket error
// numbers that the transport layer, its error texts and its ignore lists are written against.
#pragma once

#include <cstdint>

namespace SocketErrors {

// The Windows socket error number for an errno value. EAGAIN/EWOULDBLOCK count as a time-out
// (10060): our sockets are blocking, so they only come back when a SO_RCVTIMEO/SO_SNDTIMEO wait
// expired. An errno without a counterpart is returned unchanged.
int32_t FromErrno(int err);

// The socket error number for a getaddrinfo() result. savedErrno is errno as it was right after
// the call (EAI_SYSTEM reports the real cause there). 0 stays 0.
int32_t FromResolverError(int eaiCode, int savedErrno);

}  // namespace SocketErrors
