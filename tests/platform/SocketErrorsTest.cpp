// SPDX-License-Identifier: MIT
#include "platform/SocketErrors.h"

#include <netdb.h>

#include <cerrno>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace {

// The rows that are a judgement rather than a name's twin: Linux reports some conditions under
// errno values that Windows folds into one number, or has no socket number for.
TEST(SocketErrorsTest, TheJudgementCalls) {
  const struct {
    const char* why;
    int err;
    int32_t wsa;
  } rows[] = {
      {"a firewall rule refusing a connect comes back as EPERM", EPERM, 10013},
      {"the system's file table being full is too many open files", ENFILE, 10024},
      {"no memory has no socket number: the system's own (ERROR_NOT_ENOUGH_MEMORY)", ENOMEM, 8},
      {"our sockets block, so EAGAIN is a SO_RCVTIMEO/SO_SNDTIMEO wait that expired", EAGAIN,
       10060},
      {"the same for EWOULDBLOCK, where it is a value of its own", EWOULDBLOCK, 10060},
      {"a send after the peer has gone is EPIPE on Linux, a send after shutdown on Windows", EPIPE,
       10058},
      {"a connect under way is in progress, not would-block", EINPROGRESS, 10036},
      {"file-system conditions Winsock names as well", EDQUOT, 10069},
      {"", ESTALE, 10070},
      {"", EUSERS, 10068},
      {"", EREMOTE, 10071},
      {"no counterpart: the number itself, which the system has a text for", EIO, EIO},
      {"", EPROTO, EPROTO},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SocketErrors::FromErrno(row.err), row.wsa) << "errno " << row.err << ": " << row.why;
  }
}

// Every errno that the socket calls the transport makes (socket, connect, send, recv,
// setsockopt, getsockopt, shutdown, poll, and a TCP connection's own SO_ERROR) can return has a
// Windows number, so that its text and the transport's ignore lists apply.
TEST(SocketErrorsTest, EverySocketCallErrnoHasAWindowsNumber) {
  for (const int err :
       {EACCES,          EPERM,      EADDRINUSE, EADDRNOTAVAIL,   EAFNOSUPPORT, EAGAIN,
        EWOULDBLOCK,     EALREADY,   EBADF,      ECONNREFUSED,    ECONNRESET,   ECONNABORTED,
        EDESTADDRREQ,    EFAULT,     EHOSTDOWN,  EHOSTUNREACH,    EINPROGRESS,  EINTR,
        EINVAL,          EISCONN,    EMFILE,     EMSGSIZE,        ENETDOWN,     ENETRESET,
        ENETUNREACH,     ENFILE,     ENOBUFS,    ENOMEM,          ENOPROTOOPT,  ENOTCONN,
        ENOTSOCK,        EOPNOTSUPP, EPIPE,      EPROTONOSUPPORT, EPROTOTYPE,   ESHUTDOWN,
        ESOCKTNOSUPPORT, ETIMEDOUT}) {
    const int32_t wsa = SocketErrors::FromErrno(err);
    EXPECT_TRUE(wsa == 8 || (wsa > 10000 && wsa < 11000)) << "errno " << err << " -> " << wsa;
  }
}

// The table as a whole: no errno becomes 0 (which reads as success), a number without a
// counterpart stays below the Windows range so it cannot pass for one, and no two errno values
// share a Windows number except where that is the table's decision above.
TEST(SocketErrorsTest, NoSuccessNoDisguiseNoAccidentalMerge) {
  // The groups that share a number on purpose (EWOULDBLOCK is EAGAIN on Linux; where it is
  // not, it joins them). ENOEXEC is 8, the number no memory maps to; a socket call never
  // returns it.
  const std::set<std::set<int>> merges = {
      {EACCES, EPERM},    {EMFILE, ENFILE},  {EAGAIN, EWOULDBLOCK, ETIMEDOUT},
      {ESHUTDOWN, EPIPE}, {ENOMEM, ENOEXEC},
  };
  std::map<int32_t, std::set<int>> byNumber;
  // errno values run from 1 to EHWPOISON (133) on Linux.
  for (int err = 1; err <= 133; ++err) {
    const int32_t wsa = SocketErrors::FromErrno(err);
    EXPECT_NE(wsa, 0) << "errno " << err;
    if (wsa != err) {
      EXPECT_TRUE(wsa == 8 || wsa > 10000) << "errno " << err << " -> " << wsa;
    } else {
      EXPECT_LT(wsa, 10000) << "errno " << err;
    }
    byNumber[wsa].insert(err);
  }
  for (const auto& [wsa, errs] : byNumber) {
    if (errs.size() > 1) {
      EXPECT_EQ(merges.count(errs), 1u) << wsa << " comes from " << errs.size() << " errno values";
    }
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
