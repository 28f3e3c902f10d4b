// SPDX-License-Identifier: MIT
#include "platform/SocketErrors.h"

#include <netdb.h>
#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(SocketErrorsTest, ErrnoMapsToWindowsNumbers) {
  const struct {
    int err;
    int32_t wsa;
  } rows[] = {
      {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},
      {EAGAIN, 10060},
      {EWOULDBLOCK, 10060},
      {ECONNRESET, 10054},
      {ECONNABORTED, 10053},
      {EPIPE, 10058},
      {ESHUTDOWN, 10058},
      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},
      {EHOSTDOWN, 10064},
      {ENOTSOCK, 10038},
      {EINTR, 10004},
      {EBADF, 10009},
      {EACCES, 10013},
      {EFAULT, 10014},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {EINPROGRESS, 10036},
      {EALREADY, 10037},
      {EDESTADDRREQ, 10039},
      {EMSGSIZE, 10040},
      {EPROTOTYPE, 10041},
      {ENOPROTOOPT, 10042},
      {EPROTONOSUPPORT, 10043},
      {ESOCKTNOSUPPORT, 10044},
      {EOPNOTSUPP, 10045},
      {EPFNOSUPPORT, 10046},
      {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETRESET, 10052},
      {ENOBUFS, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {ETOOMANYREFS, 10059},
      {ELOOP, 10062},
      {ENAMETOOLONG, 10063},
      {ENOTEMPTY, 10066},
      // No counterpart: the number itself, which has no text in the table.
      {EIO, EIO},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SocketErrors::FromErrno(row.err), row.wsa) << "errno " << row.err;
  }
}

TEST(SocketErrorsTest, ResolverCodesMapToWindowsNumbers) {
  const struct {
    int eai;
    int savedErrno;
    int32_t wsa;
  } rows[] = {
      {0, 0, 0},
      {EAI_NONAME, 0, 11001},
      {EAI_AGAIN, 0, 11002},
      {EAI_FAIL, 0, 11003},
      {EAI_NODATA, 0, 11004},
      {EAI_FAMILY, 0, 10047},
      {EAI_SOCKTYPE, 0, 10044},
      {EAI_SERVICE, 0, 10109},
      {EAI_MEMORY, 0, 8},
      {EAI_BADFLAGS, 0, 10022},
      {EAI_SYSTEM, ECONNREFUSED, 10061},
      // A system failure that left errno at 0 is still a failure, never "no error".
      {EAI_SYSTEM, 0, 11003},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SocketErrors::FromResolverError(row.eai, row.savedErrno), row.wsa)
        << "code " << row.eai;
  }
}

// Only a reset, an abort or a shutdown end a connection the ordinary way; a time-out or a
// refusal is a failure the caller must hear of.
TEST(SocketErrorsTest, EndsConnectionOnlyForTheOrdinaryEnds) {
  const struct {
    int32_t error;
    bool ends;
  } rows[] = {
      {10053, true},  {10054, true},  {10058, true}, {10060, false},
      {10061, false}, {10004, false}, {0, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SocketErrors::EndsConnection(row.error), row.ends) << "error " << row.error;
  }
}

}  // namespace
