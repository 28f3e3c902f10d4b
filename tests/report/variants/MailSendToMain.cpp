// SPDX-License-Identifier: MIT
// A build of the submission with other TLS settings, run by the tests: MailSendTo with the
// program's fixed values, to the host and port given as arguments (a test server on loopback),
// instead of the build's host on the implicit-TLS port.
#include <cstdlib>
#include <string>

#include "base/SysUtils.h"
#include "report/BuildConfig.h"
#include "report/Unit_Mail.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int port = std::atoi(argv[2]);
  if (port <= 0 || port > 65535) return 2;
  MailSendTo(Utf8ToUtf16(argv[1]), static_cast<uint16_t>(port), u"RoZivedu3", BuildConfig::Account,
             BuildConfig::SupportAddress, u"RoZivedu3バグ報告", u"report line");
  return 0;
}
