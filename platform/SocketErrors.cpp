// SPDX-License-Identifier: MIT
// The one place where errno and resolver codes meet the Windows socket error numbers.
#include "platform/SocketErrors.h"

#include <netdb.h>
#include <cerrno>

namespace SocketErrors {

namespace {

struct ErrnoRow {
  int err;
  int32_t wsa;
};

// Every row of the socket error text table has its errno here, plus the conditions that
// Linux reports under other names (EPIPE for a send after shutdown, ENOMEM for no memory).
constexpr ErrnoRow kErrnoTable[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EAGAIN, 10060},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, 10060},
#endif
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {ENOBUFS, 10055},         {EISCONN, 10056},
    {ENOTCONN, 10057},     {ESHUTDOWN, 10058},       {EPIPE, 10058},
    {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},
    {ELOOP, 10062},        {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},       {EUSERS, 10068},
    {EDQUOT, 10069},       {ESTALE, 10070},          {EREMOTE, 10071},
    {ENOMEM, 8},
};

}  // namespace

int32_t FromErrno(int err) {
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.err == err) return row.wsa;
  }
  return err;
}

int32_t FromResolverError(int eaiCode, int savedErrno) {
  switch (eaiCode) {
    case 0:
      return 0;
    case EAI_NONAME:
      return 11001;
    case EAI_AGAIN:
      return 11002;
    case EAI_FAIL:
      return 11003;
#ifdef EAI_NODATA
    // One case per resolver code: each exists only on some systems.
    case EAI_NODATA:  // NOLINT(bugprone-branch-clone)
      return 11004;
#endif
#ifdef EAI_ADDRFAMILY
    // The host exists but has no address of the family asked for: "no data" on Windows.
    case EAI_ADDRFAMILY:
      return 11004;
#endif
    case EAI_BADFLAGS:
      return 10022;
    case EAI_FAMILY:
      return 10047;
    case EAI_MEMORY:
      return 8;
    case EAI_SERVICE:
      return 10109;
    case EAI_SOCKTYPE:
      return 10044;
    case EAI_SYSTEM: {
      // The failure is in errno, but nothing guarantees that errno was set: a lookup that
      // failed must never come back as 0, which reads as success.
      const int32_t err = savedErrno != 0 ? FromErrno(savedErrno) : 0;
      return err != 0 ? err : 11003;
    }
#ifdef EAI_IDN_ENCODE
    // A name that cannot be written in the DNS alphabet cannot exist.
    case EAI_IDN_ENCODE:
      return 11001;
#endif
    default:
      return 11003;
  }
}

}  // namespace SocketErrors
