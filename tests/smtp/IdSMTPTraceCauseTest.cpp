// SPDX-License-Identifier: MIT
// The parts of the transcript that tell why a run failed: the connection settings, the steps of
// the connect followed through the handler's events, and the "cause:" line after the outcome.
#include "smtp/IdSMTPTrace.h"

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "smtp/IdExplicitTLSClientServerBase.h"
#include "smtp/IdReplySMTP.h"
#include "smtp/IdSMTP.h"
#include "support/Process.h"
#include "support/ScopedEnv.h"
#include "support/TraceLines.h"
#include "support/UnansweredListener.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

using Lines = std::vector<std::string>;

// Builds an enhanced status code from its text so a case can hand one to EIdSMTPReplyError; the
// empty text in the HELO case gives a cause line with only the basic reply number and its class.
TIdSMTPEnhancedCode Enhanced(const char16_t* text) {
  TIdSMTPEnhancedCode code;
  code.SetReplyAsStr(text);
  return code;
}

// Failed after a dialogue up to a refused (or failing) step: the outcome, then the cause when
// the exception tells one.
TEST(TraceCauseLineTest, NamesWhatWasRefusedAndWhy) {
  // One scripted session: after the fixed 220 greeting, the client lines and the optional last
  // reply are fed into the trace, then fail raises the outcome, and only the tail of the file is
  // compared.
  struct Case {
    const char* name;
    std::vector<std::string> client;  // lines the client sent after the greeting
    std::string reply;                // the server's last reply (empty: none)
    // Called with the trace after the scripted bytes; most cases only call Failed, but the
    // end-of-message case also sends and receives before it fails.
    std::function<void(TIdSMTPTrace&)> fail;
    // Compared with the last lines of the file, so earlier lines need not be listed; the foreign
    // failure case includes the greeting line to show that nothing follows the outcome.
    Lines expected;  // the last lines
  };
  const Case cases[] = {
      {"greeting refused",
       {},
       "554 5.3.2 not now",
       [](TIdSMTPTrace& t) { t.Failed(EIdSMTPReplyError(554, Enhanced(u"5.3.2"), u"not now")); },
       {"outcome: failed at greeting: EIdSMTPReplyError: not now",
        "cause: the server refused the session in its greeting: reply 554 5.3.2 (permanent)"}},
      {"introduction refused",
       {"HELO client"},
       "501 bad name",
       [](TIdSMTPTrace& t) { t.Failed(EIdSMTPReplyError(501, Enhanced(u""), u"bad name")); },
       {"outcome: failed at HELO client: EIdSMTPReplyError: bad name",
        "cause: the server refused the introduction: reply 501 (permanent)"}},
      {"sender refused for now",
       {"MAIL FROM:<a@b>"},
       "451 4.3.0 try later",
       [](TIdSMTPTrace& t) { t.Failed(EIdSMTPReplyError(451, Enhanced(u"4.3.0"), u"try later")); },
       {"outcome: failed at MAIL FROM:<a@b>: EIdSMTPReplyError: try later",
        "cause: the sender was refused: reply 451 4.3.0 (temporary: a later try may succeed)"}},
      {"message refused after its end",
       {"DATA"},
       "",
       [](TIdSMTPTrace& t) {
         // The lone dot is the last line the client sent, so the outcome names the failing step
         // "." (end of message) and not DATA.
         TIdBytes end{'.', '\r', '\n'};
         t.Send(end);
         // Arrives after the 354 go-ahead the loop received, so the 552 is the reply to the end of
         // the message.
         TIdBytes reply{'5', '5', '2', ' ', 'n', 'o', '\r', '\n'};
         t.Receive(reply);
         t.Failed(EIdSMTPReplyError(552, Enhanced(u"5.3.4"), u"no"));
       },
       {"outcome: failed at \".\" (end of message): EIdSMTPReplyError: no",
        "cause: the message was refused: reply 552 5.3.4 (permanent)"}},
      {"connection reset",
       {"RCPT TO:<c@d>"},
       "",
       [](TIdSMTPTrace& t) { t.Failed(EIdSocketError(10054, u"Socket エラー # 10054")); },
       {"outcome: failed at RCPT TO:<c@d>: EIdSocketError: Socket エラー # 10054",
        "cause: socket error 10054: connection reset by the peer"}},
      {"silent server",
       {"EHLO client"},
       "",
       [](TIdSMTPTrace& t) { t.Failed(EIdReadTimeout(RSReadTimeout)); },
       {"outcome: failed at EHLO client: EIdReadTimeout: 読み取りがタイム アウトしました。",
        "cause: the server did not answer within the read time-out"}},
      // A failure that wraps another has the other's cause.
      {"bind failed",
       {},
       "",
       [](TIdSMTPTrace& t) {
         // The socket error 10048 travels as a nested exception_ptr; the expected cause line comes
         // from it and not from the outer "bind" message.
         t.Failed(EIdCouldNotBindSocket(u"bind",
                                        std::make_exception_ptr(EIdSocketError(10048, u"in use"))));
       },
       {"outcome: failed at greeting: EIdCouldNotBindSocket: bind",
        "cause: socket error 10048: address already in use"}},
      {"handshake failure",
       {},
       "",
       [](TIdSMTPTrace& t) {
         // The handshake details ride on the exception: the cause text and verify result 18 reach
         // the cause line, and the escape byte in subject and issuer must appear as \x1B rather
         // than raw in the file.
         EIdOSSLUnderlyingCryptoError e(u"SSL で接続する際にエラーが発生しました。");
         auto f = std::make_shared<TIdSSLHandshakeFailure>();
         f->VerifyResult = 18;
         f->Cause = u"the server's certificate failed the check: self-signed certificate";
         f->PeerSubject = f->PeerIssuer = u"/CN=mail\x1b.example";
         e.SetHandshakeFailure(f);
         t.Failed(e);
       },
       {"outcome: failed at greeting: EIdOSSLUnderlyingCryptoError: SSL "
        "で接続する際にエラーが発生しました。",
        "cause: the server's certificate failed the check: self-signed certificate (verify "
        "result 18); server certificate subject \"/CN=mail\\x1B.example\", issuer "
        "\"/CN=mail\\x1B.example\""}},
      // A client that requires STARTTLS says QUIT before it gives up: the failure is STARTTLS's.
      {"STARTTLS not offered",
       {"EHLO client", "QUIT"},
       "221 bye",
       [](TIdSMTPTrace& t) { t.Failed(EIdTLSClientTLSNotAvailable(RSTLSClientTLSNotAvailable)); },
       {"outcome: failed at STARTTLS: EIdTLSClientTLSNotAvailable: TLS is not available on this "
        "server",
        "cause: the server does not offer STARTTLS, which this client requires before the login"}},
      {"STARTTLS refused",
       {"EHLO client", "STARTTLS", "QUIT"},
       "221 bye",
       [](TIdSMTPTrace& t) { t.Failed(EIdTLSClientTLSNegCmdFailed(RSTLSClientTLSNegCmdFailed)); },
       {"cause: the server refused STARTTLS, which this client requires before the login"}},
      // Nothing more to say than the message: no cause line.
      {"foreign failure",
       {},
       "",
       [](TIdSMTPTrace& t) { t.Failed(std::runtime_error("gone")); },
       {"S: 220 ready", "outcome: failed at greeting: std::runtime_error: gone"}},
  };
  // Each case writes to a fresh file in its own temporary directory, so lines from one case cannot
  // end up in the tail of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/trace.log";
    auto trace = MakeComponent<TIdSMTPTrace>(TIdTraceFile::Open(Utf8ToUtf16(path)));
    // Opens the traced session before any bytes; a failure before any client line is sent is then
    // charged to the greeting, as the "failed at greeting" outcomes expect.
    trace->Connect(nullptr);
    TIdBytes greeting{'2', '2', '0', ' ', 'r', 'e', 'a', 'd', 'y', '\r', '\n'};
    trace->Receive(greeting);
    for (const std::string& line : c.client) {
      TIdBytes bytes(line.begin(), line.end());
      bytes.push_back('\r');
      bytes.push_back('\n');
      trace->Send(bytes);
    }
    if (!c.reply.empty()) {
      TIdBytes bytes(c.reply.begin(), c.reply.end());
      bytes.push_back('\r');
      bytes.push_back('\n');
      trace->Receive(bytes);
    }
    // The message case needs the 354 go-ahead after DATA before its fail sends the end dot; its
    // reply field is empty, so the branch above did not add a reply.
    if (c.name == std::string("message refused after its end")) {
      TIdBytes go{'3', '5', '4', ' ', 'g', 'o', '\r', '\n'};
      trace->Receive(go);
    }
    c.fail(*trace);
    const Lines lines = TraceLines(path);
    // Stops the case before the iterator subtraction below could step back past the start of
    // lines.
    ASSERT_GE(lines.size(), c.expected.size());
    // The cast turns the unsigned count into a signed offset for the iterator arithmetic.
    EXPECT_EQ(Lines(lines.end() - static_cast<long>(c.expected.size()), lines.end()), c.expected);
  }
}

// The settings line: host, port, TLS mode, versions and what is checked of the server's
// certificate, the time-outs; never the password or the account.
TEST(TraceSettingsTest, TellHowTheClientConnects) {
  TempDir dir;
  // An empty file is enough: only its path has to appear in the settings line.
  const std::string ca = dir.Write("ca.pem", "");
  struct Case {
    const char* name;
    bool tls;
    bool verify;
    std::string expected;
  };
  // Both TLS cases call SetPort(587) but expect port 465, so the switch to implicit TLS that
  // follows must move the port; the unchecked case keeps the handler's defaults, reported as TLS
  // 1.0 alone.
  const Case cases[] = {
      {"plain", false, false,
       "settings: host mail.example, port 25, no TLS, connect time-out 10000 ms, read time-out "
       "none"},
      {"implicit TLS, not checked", true, false,
       "settings: host mail.example, port 465, implicit TLS, TLS versions offered: TLS 1.0, "
       "server certificate not checked, connect time-out 10000 ms, read time-out none"},
      {"implicit TLS, checked", true, true,
       "settings: host mail.example, port 465, implicit TLS, TLS versions offered: TLS 1.2, TLS "
       "1.3, server certificate checked against the system's CA store (SSL_CERT_FILE=/etc/x.pem, "
       "SSL_CERT_DIR=/etc/y) and " +
           ca + ", its name against the host, connect time-out 10000 ms, read time-out none"},
  };
  // OpenSSL's own variables change which CAs are trusted.
  const ScopedEnv certFile("SSL_CERT_FILE", "/etc/x.pem");
  // Set for the whole loop, yet only the checked case names them, in the parentheses after the
  // system's CA store.
  const ScopedEnv certDir("SSL_CERT_DIR", "/etc/y");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name + ".log";
    auto trace = MakeComponent<TIdSMTPTrace>(TIdTraceFile::Open(Utf8ToUtf16(path)));
    auto smtp = MakeComponent<TIdSMTP>();
    auto handler = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
    smtp->SetHost(u"mail.example");
    // Account and password are filled in so that the exact expected line proves neither is
    // written.
    smtp->Username = u"account@example";
    smtp->Password = u"hunter2secret";
    smtp->SetConnectTimeout(10000);
    smtp->SetPort(587);
    if (c.tls) {
      if (c.verify) {
        handler->SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
        handler->SSLOptions().VerifyMode = {sslvrfPeer};
        handler->SSLOptions().VerifyHostName = true;
        handler->SSLOptions().RootCertFile = Utf8ToUtf16(ca);
      }
      // The plain case never gets a handler, and its line reports "no TLS" with no versions or
      // certificate check.
      smtp->SetIOHandler(handler.get());
      smtp->SetUseTLS(utUseImplicitTLS);
    } else {
      smtp->SetPort(25);
    }
    // Attach alone writes the settings line; nothing connects, so the file must hold exactly one
    // line.
    trace->Attach(*smtp);
    smtp->SetIOHandler(nullptr);
    const Lines lines = TraceLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.expected);
  }
}

// The handler's events give the name's address and the step of the connect; a listener the
// handler had before still hears them, and attaching twice reports nothing twice.
TEST(TraceConnectStepsTest, ResolvedAddressAndRefusedConnect) {
  TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  auto trace = MakeComponent<TIdSMTPTrace>(TIdTraceFile::Open(Utf8ToUtf16(path)));
  auto smtp = MakeComponent<TIdSMTP>();
  auto handler = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
  std::vector<TIdStatus> heard;
  // Installed before Attach; the trace must leave this listener in place so it still hears the
  // handler's events.
  handler->OnStatus = [&](TIdComponent*, TIdStatus status, const std::u16string&) {
    heard.push_back(status);
  };
  // Nothing listens on this loopback port, so the connect is refused and fails fast with socket
  // error 10061.
  const uint16_t port = ClosedLoopbackPort();
  smtp->SetHost(u"localhost");
  smtp->SetPort(port);
  smtp->SetConnectTimeout(3000);
  smtp->SetIOHandler(handler.get());
  smtp->SetUseTLS(utUseImplicitTLS);
  trace->Attach(*smtp);
  // The second Attach writes a second settings line but must not hook the events twice: the
  // resolve line, the outcome and each heard status appear once.
  trace->Attach(*smtp);
  try {
    smtp->Connect();
    // Reached only if the connect unexpectedly succeeds.
    FAIL() << "connected";
  } catch (const EIdSocketError& e) {
    trace->Failed(e);
  }
  // The refused connect throws before any later status, so only resolving and connecting are
  // heard.
  EXPECT_EQ(heard, (std::vector<TIdStatus>{hsResolving, hsConnecting}));
  smtp->SetIOHandler(nullptr);
  const Lines lines = TraceLines(path);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  // Two settings lines, the resolve line, the outcome and the cause.
  ASSERT_EQ(lines.size(), 5u);
  // rfind from position 0 serves as a prefix check; the rest of the settings line is not compared
  // here.
  EXPECT_EQ(lines[0].rfind("settings: host localhost, port " + std::to_string(port), 0), 0u);
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], "resolved localhost to 127.0.0.1");
  // The step names the resolved address and port rather than the host name; the error text after
  // the class name is left unchecked.
  EXPECT_EQ(lines[3].rfind("outcome: failed at connect to " + target + ": EIdSocketError: ", 0), 0u)
      << lines[3];
  EXPECT_EQ(lines[4],
            "cause: socket error 10061: connection refused (nothing listens on that port, or a "
            "firewall rejected it)");
}

// A handler that outlives its trace keeps working and reports to nobody.
TEST(TraceConnectStepsTest, HandlerOutlivingTheTrace) {
  auto smtp = MakeComponent<TIdSMTP>();
  auto handler = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
  smtp->SetHost(u"localhost");
  smtp->SetPort(ClosedLoopbackPort());
  smtp->SetIOHandler(handler.get());
  smtp->SetUseTLS(utUseImplicitTLS);
  {
    TempDir dir;
    auto trace =
        MakeComponent<TIdSMTPTrace>(TIdTraceFile::Open(Utf8ToUtf16(dir.path() + "/t.log")));
    trace->Attach(*smtp);
    // Only the intercept is cleared; the handler stays as Attach left it, so the connect below
    // runs on a handler whose trace was destroyed at the closing brace.
    smtp->SetIntercept(nullptr);
  }
  // With no trace left, the refused connect must still surface as EIdSocketError from the
  // handler's events.
  EXPECT_THROW(smtp->Connect(), EIdSocketError);
  smtp->SetIOHandler(nullptr);
}

}  // namespace
