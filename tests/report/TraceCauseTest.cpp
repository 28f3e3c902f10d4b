// SPDX-License-Identifier: MIT
// The transcript of a submission that failed names the cause: a verifying build with the trace
// on runs into each kind of failure a support engineer meets (refused, no route, unknown name,
// a certificate that fails the check for each of its reasons, versions the server refuses, a
// refused login or recipient), and its transcript must tell them apart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/SysUtils.h"
#include "report/BuildConfig.h"
#include "support/BuildPaths.h"
#include "support/Process.h"
#include "support/ReferenceBase64.h"
#include "support/ScriptedServer.h"
#include "support/TlsTestServer.h"
#include "support/TraceLines.h"
#include "support/UnansweredListener.h"

namespace {

using Lines = std::vector<std::string>;
using Certificate = TlsTestServer::Certificate;
using Protocol = TlsTestServer::Protocol;

// An address of the documentation range (never routed); only used where no route exists.
constexpr char kUnroutedAddress[] = "192.0.2.1";

// True when the kernel has no route to address at all: a UDP connect looks the route up and
// sends nothing. Only then may a test connect there, since nothing can leave the machine.
bool NoRouteTo(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  const bool unreachable =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == ENETUNREACH;
  ::close(fd);
  return unreachable;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(TraceCauseTest, EachKindOfFailureIsNamed) {
  enum class Peer { Tls, Closed, NoRoute, NoName };
  struct Case {
    const char* name;
    Peer peer;
    Protocol protocol;
    Certificate certificate;
    bool trustTestCA;
    std::vector<std::pair<std::string, ServerAction>> overrides;
    // Expected lines; "{port}" stands for the port the run connects to.
    std::string step;   // what the outcome line says the run failed at
    std::string cause;  // the line after the outcome
  };
  const std::string handshake = "TLS handshake with localhost at 127.0.0.1:{port}";
  const std::string certificateOf =
      "; server certificate subject \"/CN=localhost\", issuer \"/CN=DaVozavev test CA\"";
  const Case cases[] = {
      {"connection refused",
       Peer::Closed,
       Protocol::Tls12Plus,
       Certificate::FromTestCA,
       true,
       {},
       "connect to 127.0.0.1:{port}",
       "cause: socket error 10061: connection refused (nothing listens on that port, or a "
       "firewall rejected it)"},
      {"no route",
       Peer::NoRoute,
       Protocol::Tls12Plus,
       Certificate::FromTestCA,
       true,
       {},
       std::string("connect to ") + kUnroutedAddress + ":{port}",
       "cause: socket error 10051: network unreachable (no route to the address)"},
      {"name not found",
       Peer::NoName,
       Protocol::Tls12Plus,
       Certificate::FromTestCA,
       true,
       {},
       "name lookup of no-such-host.invalid",
       "cause: socket error 11001: host not found (no name server knows the name)"},
      {"wrong certificate name",
       Peer::Tls,
       Protocol::Tls12Plus,
       Certificate::FromTestCAWrongName,
       true,
       {},
       handshake,
       "cause: the server's certificate failed the check: hostname mismatch (verify result 62); "
       "server certificate subject \"/CN=other-host.example\", issuer \"/CN=DaVozavev test "
       "CA\""},
      {"unknown CA",
       Peer::Tls,
       Protocol::Tls12Plus,
       Certificate::FromTestCA,
       false,
       {},
       handshake,
       "cause: the server's certificate failed the check: unable to get local issuer "
       "certificate (verify result 20)" +
           certificateOf},
      {"expired certificate",
       Peer::Tls,
       Protocol::Tls12Plus,
       Certificate::FromTestCAExpired,
       true,
       {},
       handshake,
       "cause: the server's certificate failed the check: certificate has expired (verify "
       "result 10)" +
           certificateOf},
      {"TLS version refused",
       Peer::Tls,
       Protocol::Tls10Only,
       Certificate::FromTestCA,
       true,
       {},
       handshake,
       "cause: the server answered with the alert \"protocol version\": the server and this "
       "build share no TLS version or signature algorithm (this build offers TLS 1.2, TLS 1.3)"},
      {"wrong password",
       Peer::Tls,
       Protocol::Tls12Plus,
       Certificate::FromTestCA,
       true,
       {{"AUTH-PASS", Reply("535 5.7.8 Authentication credentials invalid")}},
       "AUTH LOGIN",
       "cause: the login was refused: reply 535 5.7.8 (permanent)"},
      {"refused recipient",
       Peer::Tls,
       Protocol::Tls12Plus,
       Certificate::FromTestCA,
       true,
       {{"RCPT", Reply("550 5.1.1 no such mailbox")}},
       "RCPT TO:<" + Utf16ToUtf8(BuildConfig::SupportAddress) + ">",
       "cause: the recipient was refused: reply 550 5.1.1 (permanent)"},
  };
  const std::string password = Utf16ToUtf8(BuildConfig::Password);
  const std::string base64Password = ReferenceBase64(password);
  TempDir dir;
  const std::string caFile = dir.Write("test-ca.pem", TlsTestServer::TestCAPem());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.peer == Peer::NoRoute && !NoRouteTo(kUnroutedAddress)) {
      // Outside the test command's network namespace the address may be routed, and a connect
      // would leave the machine.
      std::cout << "[ skipped row ] " << c.name << ": the machine has a route\n";
      continue;
    }
    if (c.peer == Peer::NoName && std::getenv("DAVOZAVEV_LOCAL_RESOLVER") == nullptr) {
      // The machine's own resolver is never asked.
      std::cout << "[ skipped row ] " << c.name << ": no local resolver\n";
      continue;
    }
    ScriptedServer script;
    script.WaitMs(3000);
    for (const auto& [step, action] : c.overrides) script.On(step, action);
    std::unique_ptr<TlsTestServer> tls;
    std::string host = "localhost";
    uint16_t port = 465;
    if (c.peer == Peer::Tls) {
      TlsTestServer::Options options;
      options.protocol = c.protocol;
      options.certificate = c.certificate;
      options.session = [&script](TestChannel& channel) { script.RunDialogue(channel); };
      do {
        tls = std::make_unique<TlsTestServer>(options);
        port = tls->Port();
      } while (PortShowsAPieceOf(port, password));
    } else if (c.peer == Peer::Closed) {
      host = "127.0.0.1";
      do {
        port = ClosedLoopbackPort();
      } while (PortShowsAPieceOf(port, password));
    } else if (c.peer == Peer::NoRoute) {
      host = kUnroutedAddress;
    } else {
      host = "no-such-host.invalid";
    }
    const std::string path = dir.path() + "/" + std::to_string(&c - cases) + ".trace";
    const ProcessResult run = RunProcess(
        {BuildPaths::kTls12VerifyProgram, host, std::to_string(port)},
        {"DAVOZAVEV_TRACE=" + path, c.trustTestCA ? "DAVOZAVEV_TEST_ROOT_CERT=" + caFile
                                                  : std::string("DAVOZAVEV_TEST_ROOT_CERT")});
    if (tls) {
      EXPECT_TRUE(tls->WaitDone(15000));
    }
    // The trace changes nothing the program does.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out + run.err, "");

    const std::string all = ReadFile(path);
    SCOPED_TRACE(all);
    const Lines lines = TraceTextLines(all);
    const std::string portText = std::to_string(port);
    ASSERT_FALSE(lines.empty());
    // How the build connects, first of all.
    EXPECT_TRUE(StartsWith(lines[0], "settings: host " + host + ", port " + portText +
                                         ", implicit TLS, TLS versions offered: TLS 1.2, TLS "
                                         "1.3, server certificate checked against the system's "
                                         "CA store"))
        << lines[0];
    EXPECT_TRUE(
        lines[0].ends_with("its name against the host, connect time-out 10000 ms, read "
                           "time-out 10000 ms"))
        << lines[0];
    EXPECT_EQ(lines[0].find(caFile) != std::string::npos, c.trustTestCA) << lines[0];
    if (c.peer == Peer::Tls) {
      // The name's address, and the TCP connect apart from the handshake.
      EXPECT_EQ(lines[1], "resolved localhost to 127.0.0.1");
      EXPECT_TRUE(
          StartsWith(lines[2], "TCP connected to 127.0.0.1:" + portText + " from 127.0.0.1:"))
          << lines[2];
    }
    size_t outcome = 0;
    while (outcome < lines.size() && !StartsWith(lines[outcome], "outcome: ")) ++outcome;
    ASSERT_LT(outcome + 1, lines.size());
    EXPECT_TRUE(StartsWith(lines[outcome],
                           "outcome: failed at " + Replace(c.step, "{port}", portText) + ": "))
        << lines[outcome];
    EXPECT_EQ(lines[outcome + 1], Replace(c.cause, "{port}", portText));
    EXPECT_EQ(lines.size(), outcome + 2) << "nothing after the cause";
    // No piece of the password, in clear or in base64.
    for (const std::string& secret : {password, base64Password}) {
      for (size_t n = 4; n <= secret.size(); ++n)
        EXPECT_EQ(all.find(secret.substr(0, n)), std::string::npos) << secret.substr(0, n);
    }
  }
}

}  // namespace
