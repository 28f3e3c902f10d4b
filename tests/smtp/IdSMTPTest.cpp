// SPDX-License-Identifier: MIT
#include "smtp/IdSMTP.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/SysUtils.h"
#include "smtp/IdReplySMTP.h"
#include "support/ScriptedServer.h"
#include "support/TlsTestServer.h"
#include "tls/IdSSLOpenSSL.h"
#include "transport/IdIOHandlerStack.h"
#include "transport/IdStack.h"

namespace {

using Lines = std::vector<std::string>;

constexpr char16_t kUser[] = u"user@example.org";
constexpr char kUserB64[] = "dXNlckBleGFtcGxlLm9yZw==";
constexpr char16_t kPassword[] = u"secret";
constexpr char kPasswordB64[] = "c2VjcmV0";

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// A client as the report sender wires it, talking TLS 1.0 to a scripted dialogue.
struct TlsSmtp {
  ScriptedServer script;
  std::unique_ptr<TlsTestServer> tls;
  std::unique_ptr<TIdSMTP> client = MakeComponent<TIdSMTP>();
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> ssl = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();

  TlsSmtp() { script.WaitMs(3000); }

  // Starts the server (after the test's overrides) and configures the client for it.
  void Start() {
    TlsTestServer::Options options;
    options.session = [this](TestChannel& channel) { script.RunDialogue(channel); };
    tls = std::make_unique<TlsTestServer>(options);
    client->SetHost(u"127.0.0.1");
    client->SetPort(tls->Port());
    client->Username = kUser;
    client->Password = kPassword;
    client->HeloName = u"client.test";
    client->SetConnectTimeout(3000);
    client->SetReadTimeout(3000);
    client->SetIOHandler(ssl.get());
    client->SetUseTLS(utUseImplicitTLS);
  }
  // Everything the client wrote, once the dialogue is over. Closes the client's side first
  // (without QUIT) so that the server stops waiting for more.
  Lines Finish() {
    ssl->Close();
    EXPECT_TRUE(tls->WaitDone(5000));
    return script.Transcript();
  }
};

TIdMessage* NewMessage(TIdSMTP& client,
                       std::vector<std::u16string> recipients = {u"support@example.org"}) {
  TIdMessage* msg = MakeOwnedComponent<TIdMessage>(&client);
  msg->SetContentType(u"text/plain");
  msg->SetCharSet(u"UTF-8");
  msg->SetContentTransferEncoding(u"BASE64");
  msg->From().Name = u"RoZivedu3";
  msg->From().Address = kUser;
  for (const auto& r : recipients) msg->Recipients().Add().Address = r;
  msg->SetSubject(u"report");
  msg->Body().SetText(u"abc");
  return msg;
}

// The lines of a transcript from the first one starting with `from` on, with the message
// text between DATA and "." replaced by one "<message>" line. (A refused DATA is followed by
// RSET or QUIT, which no message starts with.)
Lines From(const Lines& all, const std::string& from) {
  Lines out;
  bool started = false, inData = false;
  for (const auto& line : all) {
    if (!started && line.rfind(from, 0) == 0) started = true;
    if (!started) continue;
    if (inData && (line == "RSET" || line == "QUIT")) inData = false;
    if (inData) {
      if (line == ".") {
        inData = false;
        out.push_back("<message>");
        out.push_back(".");
      }
      continue;
    }
    out.push_back(line);
    if (line == "DATA") inData = true;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST(IdSMTPSettingsTest, DefaultsAndThePortRuleOfEachTlsMode) {
  auto client = MakeComponent<TIdSMTP>();
  EXPECT_EQ(client->Port(), 25);
  EXPECT_TRUE(client->UseEhlo());
  EXPECT_FALSE(client->PipeLine());
  EXPECT_EQ(client->AuthType, satDefault);
  EXPECT_TRUE(client->ValidateAuthLoginCapability);
  EXPECT_EQ(client->UseTLS(), utNoTLSSupport);
  EXPECT_EQ(client->ReadTimeout(), IdTimeoutDefault);
  EXPECT_EQ(client->ConnectTimeout(), 0);
  EXPECT_EQ(client->SessionTimeout, 60000);
  EXPECT_EQ(client->LowSpeedLimit, 1024);
  EXPECT_EQ(client->LowSpeedTime, 30000);

  struct Case {
    uint16_t port;
    TIdUseTLS mode;
    uint16_t expected;
  } const cases[] = {
      {587, utUseImplicitTLS, 465}, {25, utUseImplicitTLS, 465}, {2525, utUseImplicitTLS, 2525},
      {465, utUseExplicitTLS, 587}, {25, utUseExplicitTLS, 587}, {2525, utUseExplicitTLS, 2525},
      {465, utUseRequireTLS, 25},   {587, utUseRequireTLS, 25},  {2525, utUseRequireTLS, 2525},
  };
  for (const Case& c : cases) {
    auto smtp = MakeComponent<TIdSMTP>();
    auto ssl = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
    smtp->SetPort(c.port);
    smtp->SetIOHandler(ssl.get());
    smtp->SetUseTLS(c.mode);
    EXPECT_EQ(smtp->Port(), c.expected) << c.port << " mode " << c.mode;
    EXPECT_EQ(ssl->Port(), c.expected) << "the handler follows";
    // Back to no TLS: a standard TLS port returns to the regular one.
    smtp->SetUseTLS(utNoTLSSupport);
    EXPECT_EQ(smtp->Port(), c.expected == 2525 ? 2525 : 25);
  }
}

TEST(IdSMTPSettingsTest, TlsModeNeedsATlsHandler) {
  auto client = MakeComponent<TIdSMTP>();
  client->SetPort(587);
  try {
    client->SetUseTLS(utUseImplicitTLS);
    FAIL() << "no exception";
  } catch (const EIdTLSClientSSLIOHandlerRequred& e) {
    EXPECT_EQ(e.Message(), u"この設定には SSL IOHandler が必要です");
  }
  EXPECT_EQ(client->UseTLS(), utNoTLSSupport);
  EXPECT_EQ(client->Port(), 587);

  // A plain handler is not enough either; attaching one to a TLS client drops the TLS mode.
  auto plain = MakeComponent<TIdIOHandlerStack>();
  client->SetIOHandler(plain.get());
  EXPECT_THROW(client->SetUseTLS(utUseExplicitTLS), EIdTLSClientSSLIOHandlerRequred);
  auto ssl = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
  client->SetIOHandler(ssl.get());
  client->SetUseTLS(utUseImplicitTLS);
  EXPECT_EQ(client->Port(), 465);
  client->SetIOHandler(plain.get());
  EXPECT_EQ(client->UseTLS(), utNoTLSSupport);
  EXPECT_EQ(client->Port(), 25);
}

TEST(IdSMTPSettingsTest, EhloFollowsPipeliningAndTheExplicitTlsModes) {
  auto client = MakeComponent<TIdSMTP>();
  auto ssl = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
  client->SetIOHandler(ssl.get());
  client->SetUseEhlo(false);
  client->SetPipeLine(true);
  EXPECT_TRUE(client->UseEhlo());

  client->SetUseEhlo(false);
  client->AuthType = satNone;
  client->SetUseTLS(utUseExplicitTLS);
  EXPECT_TRUE(client->UseEhlo());
  EXPECT_EQ(client->Port(), 587);
  // Without EHLO there is no STARTTLS: the mode drops to no TLS, the port stays where it was.
  client->SetPipeLine(true);
  client->SetUseEhlo(false);
  EXPECT_EQ(client->UseTLS(), utNoTLSSupport);
  EXPECT_EQ(client->Port(), 587);
  EXPECT_FALSE(client->PipeLine());
  EXPECT_EQ(client->AuthType, satDefault);

  // Implicit TLS needs no EHLO and is kept.
  client->SetUseTLS(utUseImplicitTLS);
  client->SetUseEhlo(false);
  EXPECT_EQ(client->UseTLS(), utUseImplicitTLS);
  EXPECT_EQ(client->Port(), 465);
}

TEST(IdSMTPSettingsTest, AttachingAHandlerCopiesTheConnectionSettings) {
  auto client = MakeComponent<TIdSMTP>();
  client->SetHost(u"mail.example.org");
  client->SetPort(587);
  client->SetConnectTimeout(1234);
  client->SetReadTimeout(5678);
  client->SetBoundPort(4321);
  client->SetUseNagle(false);
  auto ssl = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
  client->SetIOHandler(ssl.get());
  EXPECT_EQ(ssl->Host(), u"mail.example.org");
  EXPECT_EQ(ssl->Port(), 587);
  EXPECT_EQ(ssl->ConnectTimeout(), 1234);
  EXPECT_EQ(ssl->ReadTimeout(), 5678);
  EXPECT_EQ(ssl->BoundPort(), 4321);
  EXPECT_FALSE(ssl->UseNagle());
  // Later changes reach the handler too.
  client->SetHost(u"other.example.org");
  client->SetReadTimeout(99);
  EXPECT_EQ(ssl->Host(), u"other.example.org");
  EXPECT_EQ(ssl->ReadTimeout(), 99);
  // Freeing the handler first leaves the client without one, not with a dangling one.
  ssl.reset();
  EXPECT_EQ(client->IOHandler(), nullptr);
  EXPECT_FALSE(client->Connected());
}

TEST(IdSMTPSettingsTest, ConnectRefusesMissingHostOrPortBeforeOpeningAnything) {
  auto client = MakeComponent<TIdSMTP>();
  auto ssl = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
  client->SetIOHandler(ssl.get());
  try {
    client->Connect();
    FAIL() << "no exception";
  } catch (const EIdHostRequired& e) {
    EXPECT_EQ(e.Message(), u"A Host is required");
  }
  client->SetHost(u"127.0.0.1");
  client->SetPort(0);
  try {
    client->Connect();
    FAIL() << "no exception";
  } catch (const EIdPortRequired& e) {
    EXPECT_EQ(e.Message(), u"A Port is required");
  }
  EXPECT_FALSE(ssl->Opened());
}

TEST(IdSMTPSettingsTest, EhloDomainsAndAddressLiterals) {
  const struct {
    const char16_t* name;
    bool domain;
  } cases[] = {
      {u"mail.example.org", true},
      {u"my-pc", true},
      {u"PC01", true},
      {u"a.b-c.d9", true},
      {u"my_pc", false},
      {u"", false},
      {u"-pc", false},
      {u"pc-", false},
      {u"host..example", false},
      {u".host", false},
      {u"host.", false},
      {u"a.-b.c", false},
      {u"my pc", false},
      {u"r\u00e9seau", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEhloDomain(c.name), c.domain) << U8(c.name);
  EXPECT_EQ(EhloAddressLiteral(u"127.0.0.1", Id_IPv4), u"[127.0.0.1]");
  EXPECT_EQ(EhloAddressLiteral(u"0:0:0:0:0:0:0:1", Id_IPv6), u"[IPv6:0:0:0:0:0:0:0:1]");
}

// In a UTS namespace of its own, with the given host name: the first line the client writes to
// a server on loopback. Exit code 0 when it is `expected`.
int EhloLineWithHostName(const char* hostName, const std::string& expected) {
  if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(hostName, std::strlen(hostName)) != 0) {
    return 2;
  }
  ScriptedServer server;
  server.Start();
  {
    auto client = MakeComponent<TIdSMTP>();
    client->SetHost(u"127.0.0.1");
    client->SetPort(server.Port());
    client->SetConnectTimeout(3000);
    client->SetReadTimeout(3000);
    try {
      client->Connect();
      client->Disconnect();
    } catch (const EIdException&) {
      return 3;
    }
  }
  if (!server.WaitDialogues(1, 3000)) return 4;
  const Lines lines = server.Transcript();
  return !lines.empty() && lines[0] == expected ? 0 : 5;
}

// A host name that is no domain gets refused with EHLO and HELO alike (Exim does); the address
// literal of the connection's local address goes in its place. A valid name goes unchanged.
TEST(IdSMTPDeathTest, EhloNameFromTheLocalHostName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(EhloLineWithHostName("my_pc", "EHLO [127.0.0.1]")),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(EhloLineWithHostName("pc-", "EHLO [127.0.0.1]")),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      std::exit(EhloLineWithHostName("build-07.example.test", "EHLO build-07.example.test")),
      ::testing::ExitedWithCode(0), "");
}

TEST(IdSASLEntriesTest, ParseCapaReplyToList) {
  struct Case {
    std::vector<std::u16string> capabilities;
    std::vector<std::u16string> mechanisms;
  } const cases[] = {
      {{u"AUTH PLAIN LOGIN"}, {u"PLAIN", u"LOGIN"}},
      {{u"AUTH=LOGIN"}, {u"LOGIN"}},
      {{u"auth login"}, {u"LOGIN"}},
      {{u"AUTH LOGIN PLAIN", u"AUTH=LOGIN CRAM-md5"}, {u"LOGIN", u"PLAIN", u"CRAM-MD5"}},
      {{u"AUTHLOGIN"}, {}},
      {{u"AUTH"}, {}},
      {{u"8BITMIME", u"AUTH  PLAIN", u"SIZE 100"}, {u"PLAIN"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    TStrings capabilities, out;
    for (const auto& line : c.capabilities) capabilities.Add(line);
    out.Add(u"left over");
    TIdSASLEntries::ParseCapaReplyToList(capabilities, out, u"AUTH");
    EXPECT_EQ(out.Lines(), c.mechanisms) << U8(capabilities.Text());
  }
}

// ---------------------------------------------------------------------------------------------
// Dialogues over TLS

TEST(IdSMTPDialogueTest, SecondSendOnOneConnectionLogsInOnce) {
  TlsSmtp t;
  t.Start();
  t.client->Connect();
  EXPECT_EQ(t.client->Capabilities().Lines(),
            (std::vector<std::u16string>{u"AUTH LOGIN PLAIN", u"8BITMIME", u"SIZE 10240000"}));
  TIdMessage* msg = NewMessage(*t.client);
  t.client->Send(*msg);
  EXPECT_TRUE(t.client->DidAuthenticate());
  t.client->Send(*msg);
  t.client->Disconnect();
  EXPECT_FALSE(t.client->DidAuthenticate());
  EXPECT_FALSE(t.client->Connected());
  const Lines expected = {"EHLO client.test",
                          "AUTH LOGIN",
                          kUserB64,
                          kPasswordB64,
                          "MAIL FROM:<user@example.org>",
                          "RCPT TO:<support@example.org>",
                          "DATA",
                          "<message>",
                          ".",
                          "MAIL FROM:<user@example.org>",
                          "RCPT TO:<support@example.org>",
                          "DATA",
                          "<message>",
                          ".",
                          "QUIT"};
  EXPECT_EQ(From(t.Finish(), ""), expected);
}

// One connect and one Send against a server that deviates in one step.
struct Override {
  std::string step;
  ServerAction action;
  int occurrence = 0;  // 0: every time
};

struct DialogueCase {
  const char* name;
  std::vector<Override> overrides;
  // The exception Send (or Connect) raises: its reply code, 0 for none, -1 for an exception
  // that is not a reply error; and its class, "" for none. Both, so that a failure of one kind
  // taking the place of another (a time-out for a closed connection) cannot pass.
  int32_t code;
  const char* failure;
  std::string enhanced;  // expected enhanced code ("" for none)
  Lines lines;           // what the client wrote, from EHLO on
  std::vector<std::u16string> recipients = {u"support@example.org"};
  std::function<void(TIdSMTP&)> setup = {};
  std::function<void(TIdMessage&)> editMessage = {};
};

TEST(IdSMTPDialogueTest, RefusedAndFailedStepsLeaveTheRightTrail) {
  const Lines login = {"EHLO client.test", "AUTH LOGIN", kUserB64, kPasswordB64};
  const auto with = [&](Lines tail) {
    Lines all = login;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // After a refusal the connection stays open: the test's Disconnect then writes QUIT.
  const std::vector<DialogueCase> cases = {
      {"greeting 554: no EHLO, no QUIT",
       {{"GREETING", Reply("554 5.3.2 go away")}},
       554,
       "EIdSMTPReplyError",
       "5.3.2",
       {}},
      {"EHLO 502 then HELO, and no login without capabilities",
       {{"EHLO", Reply("502 5.5.1 no EHLO")}},
       0,
       "",
       "",
       {"EHLO client.test", "HELO client.test", "MAIL FROM:<user@example.org>",
        "RCPT TO:<support@example.org>", "DATA", "<message>", ".", "QUIT"}},
      {"greeting over two lines",
       {{"GREETING", Reply({"220-scripted.test first", "220 second"})}},
       0,
       "",
       "",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA", "<message>",
             ".", "QUIT"})},
      {"connection closed instead of a greeting: nothing written",
       {{"GREETING", CloseConnection()}},
       -1,
       "EIdConnClosedGracefully",
       "",
       {}},
      {"EHLO refused and the handler says stop: QUIT, then the EHLO refusal",
       {{"EHLO", Reply("502 5.5.1 no EHLO")}},
       502,
       "EIdSMTPReplyError",
       "5.5.1",
       {"EHLO client.test", "QUIT"},
       {u"support@example.org"},
       [](TIdSMTP& c) {
         c.OnFailedEHLO = [](TIdSMTPBase*, const std::u16string& code, const std::u16string& text,
                             bool& goOn) {
           EXPECT_EQ(code, u"502");
           EXPECT_EQ(text, u"no EHLO\r\n");
           goOn = false;
         };
       }},
      {"HELO refused after EHLO",
       {{"EHLO", Reply("500 no")}, {"HELO", Reply("501 5.5.2 bad name")}},
       501,
       "EIdSMTPReplyError",
       "5.5.2",
       {"EHLO client.test", "HELO client.test"}},
      {"LOGIN not advertised: no AUTH written",
       {{"EHLO", Reply({"250-scripted.test", "250-AUTH PLAIN CRAM-MD5", "250 AUTHLOGIN"})}},
       0,
       "",
       "",
       {"EHLO client.test", "MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA",
        "<message>", ".", "QUIT"}},
      {"user name answered with 235: no password",
       {{"AUTH-USER", Reply("235 2.7.0 ok")}},
       0,
       "",
       "",
       {"EHLO client.test", "AUTH LOGIN", kUserB64, "MAIL FROM:<user@example.org>",
        "RCPT TO:<support@example.org>", "DATA", "<message>", ".", "QUIT"}},
      {"no user name: no login",
       {},
       0,
       "",
       "",
       {"EHLO client.test", "MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA",
        "<message>", ".", "QUIT"},
       {u"support@example.org"},
       [](TIdSMTP& c) { c.Username.clear(); }},
      // One byte per character, one base64 line however long (66 bytes give 88 characters).
      {"long user name outside ASCII",
       {},
       0,
       "",
       "",
       {"EHLO client.test", "AUTH LOGIN",
        "avxyZ2VuLm38bGxlci5idWctcmVwb3J0LXN1Ym1pc3Npb24tYWNjb3VudEBzdWJtaXNzaW9uLmV4YW1wbGUub3Jn",
        kPasswordB64, "MAIL FROM:<>", "RCPT TO:<support@example.org>", "DATA", "<message>", ".",
        "QUIT"},
       {u"support@example.org"},
       [](TIdSMTP& c) {
         c.Username =
             u"j\u00fcrgen.m\u00fcller.bug-report-submission-account@submission.example.org";
       },
       // No sender and no From address: the null reverse path.
       [](TIdMessage& m) { m.From().Address.clear(); }},
      {"AUTH LOGIN refused",
       {{"AUTH", Reply("504 5.5.4 not here")}},
       504,
       "EIdSMTPReplyError",
       "5.5.4",
       {"EHLO client.test", "AUTH LOGIN", "QUIT"}},
      {"password refused with 535 5.7.8: no transaction",
       {{"AUTH-PASS", Reply("535 5.7.8 Authentication credentials invalid")}},
       535,
       "EIdSMTPReplyError",
       "5.7.8",
       with({"QUIT"})},
      {"MAIL FROM refused: no RSET",
       {{"MAIL", Reply("530 5.7.0 log in first")}},
       530,
       "EIdSMTPReplyError",
       "5.7.0",
       with({"MAIL FROM:<user@example.org>", "QUIT"})},
      {"RCPT 550 then RSET, no DATA",
       {{"RCPT", Reply("550 5.1.1 Mailbox unavailable")}},
       550,
       "EIdSMTPReplyError",
       "5.1.1",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "RSET", "QUIT"})},
      {"RCPT 251 accepted",
       {{"RCPT", Reply("251 2.1.5 will forward")}},
       0,
       "",
       "",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA", "<message>",
             ".", "QUIT"})},
      {"second of three recipients refused: stops there",
       {{"RCPT", Reply("550 5.1.1 no such user"), 2}},
       550,
       "EIdSMTPReplyError",
       "5.1.1",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>",
             "RSET", "QUIT"}),
       {u"a@example.org", u"b@example.org", u"c@example.org"}},
      {"every refusal let pass: still RSET and the last refusal",
       {{"RCPT", Reply("550 5.1.1 no such user")}},
       550,
       "EIdSMTPReplyError",
       "5.1.1",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<a@example.org>", "RCPT TO:<b@example.org>",
             "RSET", "QUIT"}),
       {u"a@example.org", u"b@example.org"},
       [](TIdSMTP& c) {
         c.OnFailedRecipient = [](TIdSMTPBase*, const std::u16string&, const std::u16string&,
                                  const std::u16string&, bool& goOn) { goOn = true; };
       }},
      {"no recipients: no RCPT TO, DATA refused, RSET",
       {{"DATA", Reply("554 5.5.1 no valid recipients")}},
       554,
       "EIdSMTPReplyError",
       "5.5.1",
       with({"MAIL FROM:<user@example.org>", "DATA", "RSET", "QUIT"}),
       {}},
      {"DATA 554 then RSET",
       {{"DATA", Reply("554 5.3.4 no data today")}},
       554,
       "EIdSMTPReplyError",
       "5.3.4",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA", "RSET",
             "QUIT"})},
      {"final dot refused then RSET",
       {{"DATA-END", Reply("552 5.3.4 too big")}},
       552,
       "EIdSMTPReplyError",
       "5.3.4",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA", "<message>",
             ".", "RSET", "QUIT"})},
      {"final dot answered late but within the read time-out",
       {{"DATA-END", Reply("250 2.0.0 queued as 1234").After(1000)}},
       0,
       "",
       "",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA", "<message>",
             ".", "QUIT"})},
      {"connection lost while the message is written: closed without QUIT or RSET",
       {{"DATA", Reply("354 go ahead").ThenClose()}},
       -1,
       "EIdConnClosedGracefully",
       "",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA"})},
      {"no reply to RCPT within the read time-out: closed without QUIT",
       {{"RCPT", Silence(2500)}},
       -1,
       "EIdReadTimeout",
       "",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>"})},
      {"no reply to the final dot within its wait: closed without QUIT",
       {{"DATA-END", Silence(2500)}},
       -1,
       "EIdSMTPDataEndTimeout",
       "",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA", "<message>",
             "."}),
       {u"support@example.org"},
       [](TIdSMTP& c) { c.DataEndTimeout = 2000; }},
      // The early 250 is no answer to "."; taken for one, it would count the message as
      // accepted although the server refuses it once the data ends.
      {"a reply before the final dot: closed without the dot, RSET or QUIT",
       {{"DATA", Reply({"354 go ahead", "250 2.0.0 accepted early"})},
        {"DATA-END", Reply("554 5.7.1 rejected after all")}},
       -1,
       "EIdSMTPReplyBeforeDataEnd",
       "",
       with({"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA"})},
  };

  for (const DialogueCase& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSmtp t;
    for (const Override& o : c.overrides) t.script.On(o.step, o.action, o.occurrence);
    t.Start();
    if (c.setup) c.setup(*t.client);
    t.client->SetReadTimeout(1500);
    std::optional<int32_t> raised;
    std::string enhanced, failure;
    try {
      t.client->Connect();
      TIdMessage* msg = NewMessage(*t.client, c.recipients);
      if (c.editMessage) c.editMessage(*msg);
      t.client->Send(*msg);
    } catch (const EIdSMTPReplyError& e) {
      raised = e.ErrorCode();
      failure = U8(std::u16string(e.ClassName()));
      if (e.EnhancedCode().Available()) enhanced = U8(e.EnhancedCode().ReplyAsStr());
      // The exception carries the server's text.
      EXPECT_FALSE(e.Message().empty());
    } catch (const EIdException& e) {
      raised = -1;
      failure = U8(std::u16string(e.ClassName()));
    }
    EXPECT_EQ(raised.value_or(0), c.code);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(enhanced, c.enhanced);
    // Failures other than a refusal, and a failed connect, leave the connection closed.
    if (c.code == -1 || c.lines.size() <= 2) {
      EXPECT_FALSE(t.ssl->Opened());
    }
    t.client->Disconnect();
    Lines lines = t.Finish();
    EXPECT_EQ(From(lines, "EHLO"), c.lines);
  }
}

// A server that trickles keeps each wait short, so only the bound of the whole conversation
// ends it: from the connect to the go-ahead for the message. Each case trickles one step a byte
// at a time for far longer than the bound, and far faster than the read time-out.
TEST(IdSMTPDialogueTest, SessionBoundEndsATricklingServer) {
  const std::string blankLines(800, '\n');
  struct Case {
    const char* name;
    std::string step;
    ServerAction action;
    Lines lines;  // what the client wrote, from EHLO on
  };
  const Case cases[] = {
      {"greeting", "GREETING", Reply("220 " + std::string(800, 'x')).ByteByByte(10), {}},
      {"blank lines before the EHLO reply",
       "EHLO",
       Reply({blankLines + "250-scripted.test", "250 AUTH LOGIN"}).ByteByByte(10),
       {"EHLO client.test"}},
      {"answer to DATA",
       "DATA",
       Reply("354 " + std::string(800, 'x')).ByteByByte(10),
       {"EHLO client.test", "AUTH LOGIN", kUserB64, kPasswordB64, "MAIL FROM:<user@example.org>",
        "RCPT TO:<support@example.org>", "DATA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSmtp t;
    t.script.On(c.step, c.action);
    t.Start();
    // Room for the connect, the handshake (the test server makes its key on first use) and
    // the login on a loaded machine; every trickle lasts longer.
    t.client->SessionTimeout = 4000;
    const uint64_t start = Ticks64();
    try {
      t.client->Connect();
      t.client->Send(*NewMessage(*t.client));
      FAIL() << "no time-out";
    } catch (const EIdSessionTimeout& e) {
      EXPECT_EQ(e.Message(), RSSessionTimeout);
    }
    const uint64_t elapsed = GetElapsedTicks(start);
    EXPECT_GE(elapsed, 3950u);
    EXPECT_LT(elapsed, 6000u);
    // The usual error path: closed without QUIT.
    EXPECT_FALSE(t.ssl->Opened());
    EXPECT_EQ(From(t.Finish(), "EHLO"), c.lines);
  }
}

// The bound ends with the go-ahead for the message: a slow answer to "." only has to come
// within its own wait, however long the conversation has lasted by then; what follows it has
// the read time-out, as a whole.
TEST(IdSMTPDialogueTest, SessionBoundEndsWithTheGoAheadForTheMessage) {
  TlsSmtp t;
  t.script.On("DATA-END", Reply("250 2.0.0 queued").After(5000));
  t.Start();
  t.client->SessionTimeout = 4000;
  t.client->SetReadTimeout(8000);
  t.client->Connect();
  t.client->Send(*NewMessage(*t.client));
  EXPECT_GT(t.ssl->SessionDeadline(), Ticks64());
  EXPECT_LE(t.ssl->SessionDeadline(), Ticks64() + 8000);
  t.client->Disconnect();
  EXPECT_EQ(t.script.Messages().size(), 1u);
  t.Finish();
}

// The reply to "." may come long after the read time-out (a server that stores or scans the
// mail first): it is awaited for DataEndTimeout, not given up on, which would send the
// accepted mail again. That wait is one bound for the whole reply, however it trickles in; a
// time-out says that the mail may have been accepted.
TEST(IdSMTPDialogueTest, TheReplyToTheFinalDotHasItsOwnWholeBound) {
  const struct {
    const char* name;
    ServerAction action;
    int32_t dataEndTimeout;
    bool accepted;
    uint64_t minMs, maxMs;
  } cases[] = {
      {"slower than the read time-out", Reply("250 2.0.0 queued").After(1500), 4000, true, 1400,
       3500},
      {"trickled a byte at a time",
       Reply("250 2.0.0 queued as 0123456789abcdef0123456789").ByteByByte(100), 1500, false, 1400,
       3000},
      {"never", Silence(4000), 1000, false, 900, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSmtp t;
    t.script.On("DATA-END", c.action);
    t.Start();
    t.client->SetReadTimeout(500);
    t.client->DataEndTimeout = c.dataEndTimeout;
    t.client->Connect();
    const uint64_t start = Ticks64();
    bool accepted = false;
    try {
      t.client->Send(*NewMessage(*t.client));
      accepted = true;
    } catch (const EIdSMTPDataEndTimeout& e) {
      EXPECT_EQ(e.Message(), RSSMTPDataEndTimeout);
    }
    const uint64_t elapsed = GetElapsedTicks(start);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LT(elapsed, c.maxMs);
    t.client->Disconnect();
    EXPECT_EQ(t.script.Messages().size(), 1u);
    t.Finish();
  }
}

TEST(IdSMTPDialogueTest, IntroductionKeepsCapabilityLinesAsWritten) {
  struct Case {
    const char* name;
    std::vector<Override> overrides;
    std::vector<std::u16string> capabilities;
    Lines lines;  // what the client wrote up to QUIT
  } const cases[] = {
      {"EHLO lines stand as the server wrote them",
       {{"EHLO",
         Reply({"250-scripted.test", "250-AUTH=LOGIN", "250-auth login PLAIN", "250 8BITMIME"})}},
       {u"AUTH=LOGIN", u"auth login PLAIN", u"8BITMIME"},
       {"EHLO client.test", "QUIT"}},
      {"EHLO answered with one line: no capabilities",
       {{"EHLO", Reply("250 scripted.test")}},
       {},
       {"EHLO client.test", "QUIT"}},
      {"EHLO refused: HELO with the same name, no capabilities",
       {{"EHLO", Reply("502 5.5.1 no EHLO")}},
       {},
       {"EHLO client.test", "HELO client.test", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSmtp t;
    for (const Override& o : c.overrides) t.script.On(o.step, o.action, o.occurrence);
    t.Start();
    t.client->Capabilities().Add(u"stale");
    t.client->Connect();
    EXPECT_EQ(t.client->Capabilities().Lines(), c.capabilities);
    t.client->Disconnect();
    // Kept after the disconnect.
    EXPECT_EQ(t.client->Capabilities().Lines(), c.capabilities);
    EXPECT_EQ(From(t.Finish(), ""), c.lines);
  }

  // Without a HeloName the local host name goes out.
  TlsSmtp t;
  t.Start();
  t.client->HeloName.clear();
  t.client->Connect();
  t.client->Disconnect();
  const Lines lines = t.Finish();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "EHLO " + U8(GStack->HostName()));
  EXPECT_GT(lines.front().size(), 5u);
}

TEST(IdSMTPDialogueTest, DisconnectDiscardsAFailingQuit) {
  for (const ServerAction& quit : {Reply("500 what"), CloseConnection()}) {
    TlsSmtp t;
    t.script.On("QUIT", quit);
    t.Start();
    t.client->Connect();
    EXPECT_NO_THROW(t.client->Disconnect());
    EXPECT_FALSE(t.ssl->Opened());
    EXPECT_NO_THROW(t.client->Disconnect());
    EXPECT_EQ(From(t.Finish(), ""), (Lines{"EHLO client.test", "QUIT"}));
  }
}

TEST(IdSMTPDialogueTest, PipelinedTransactionWritesAheadAndReadsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ServerAction>> overrides;
    int32_t code;
    Lines lines;
  } const cases[] = {
      {"accepted",
       {},
       0,
       {"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA", "<message>", ".",
        "QUIT"}},
      {"recipient refused, DATA refused: RSET and the refusal",
       {{"RCPT", Reply("550 5.1.1 unknown")}, {"DATA", Reply("554 5.5.1 no valid recipients")}},
       550,
       {"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA", "RSET", "QUIT"}},
      {"recipient refused yet DATA accepted: dropped, nothing delivered",
       {{"RCPT", Reply("550 5.1.1 unknown")}},
       550,
       {"MAIL FROM:<user@example.org>", "RCPT TO:<support@example.org>", "DATA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSmtp t;
    t.script.On("EHLO", Reply({"250-scripted.test", "250-PIPELINING", "250 AUTH LOGIN"}));
    for (const auto& [step, action] : c.overrides) t.script.On(step, action);
    t.Start();
    t.client->SetPipeLine(true);
    t.client->Connect();
    int32_t raised = 0;
    try {
      t.client->Send(*NewMessage(*t.client));
    } catch (const EIdSMTPReplyError& e) {
      raised = e.ErrorCode();
    }
    EXPECT_EQ(raised, c.code);
    t.client->Disconnect();
    EXPECT_EQ(From(t.Finish(), "MAIL"), c.lines);
  }
  // The three commands left in one write.
  TlsSmtp t;
  t.script.On("EHLO", Reply({"250-scripted.test", "250 PIPELINING"}));
  t.Start();
  t.client->SetPipeLine(true);
  t.client->Connect();
  t.client->Send(*NewMessage(*t.client));
  t.client->Disconnect();
  t.Finish();
  EXPECT_NE(t.script.Received().find("MAIL FROM:<user@example.org>\r\nRCPT "
                                     "TO:<support@example.org>\r\nDATA\r\n"),
            std::string::npos);
}

TEST(IdSMTPDialogueTest, SenderAddressAndXMailer) {
  TlsSmtp t;
  t.Start();
  t.client->MailAgent = u"";
  t.client->Connect();
  TIdMessage* msg = NewMessage(*t.client);
  msg->ExtraHeaders().SetValue(u"X-Mailer", u"left over");
  msg->Sender().Address = u"  bounce@example.org \t";
  msg->CCList().Add().Address = u"cc@example.org";
  msg->BccList().Add().Address = u"support@example.org";
  t.client->Send(*msg);
  EXPECT_EQ(msg->ExtraHeaders().IndexOfName(u"X-Mailer"), -1);
  t.client->Disconnect();
  // Recipients, then copies, then blind copies, duplicates kept.
  EXPECT_EQ(From(t.Finish(), "MAIL"),
            (Lines{"MAIL FROM:<bounce@example.org>", "RCPT TO:<support@example.org>",
                   "RCPT TO:<cc@example.org>", "RCPT TO:<support@example.org>", "DATA", "<message>",
                   ".", "QUIT"}));
}

// An argument with a line break would end its command early and start one of the caller's
// choosing: every command refuses it before anything of it is written, and the connection stays
// fit for use (nothing was sent, no transaction was opened).
TEST(IdSMTPDialogueTest, LineBreakInACommandArgumentIsRefusedBeforeWriting) {
  const std::u16string evil = u"victim@example.org>\r\nRCPT TO:<attacker@evil.example";
  struct Case {
    const char* name;
    bool pipelining;
    std::function<void(TIdSMTP&)> act;
    bool connected;  // the call happens on a connected client
  } const cases[] = {
      {"recipient", false,
       [&](TIdSMTP& c) {
         c.Send(*NewMessage(c, {u"support@example.org", evil}));
       },
       true},
      {"recipient, pipelined", true, [&](TIdSMTP& c) { c.Send(*NewMessage(c, {evil})); }, true},
      {"sender with a bare LF", false,
       [&](TIdSMTP& c) {
         TIdMessage* msg = NewMessage(c);
         msg->From().Address = u"me@example.org>\nRCPT TO:<attacker@evil.example";
         c.Send(*msg);
       },
       true},
      {"sender, pipelined, bare CR", true,
       [&](TIdSMTP& c) { c.Send(*NewMessage(c), u"me@example.org\rRSET attacker@evil.example"); },
       true},
      {"VRFY", false, [&](TIdSMTP& c) { c.Verify(u"x\r\nRCPT TO:<attacker@evil.example>"); }, true},
      {"EXPN", false, [&](TIdSMTP& c) { c.Expand(u"x\nRCPT TO:<attacker@evil.example>"); }, true},
      {"EHLO name", false,
       [&](TIdSMTP& c) {
         c.HeloName = u"client.test\r\nMAIL FROM:<attacker@evil.example>";
         c.Connect();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSmtp t;
    t.script.On("EHLO", Reply({"250-scripted.test", "250-PIPELINING", "250 AUTH LOGIN"}));
    t.Start();
    t.client->SetPipeLine(c.pipelining);
    if (c.connected) t.client->Connect();
    try {
      c.act(*t.client);
      ADD_FAILURE() << "no exception";
    } catch (const EIdCommandLineBreak& e) {
      EXPECT_EQ(e.Message(), RSCommandLineBreak);
    }
    if (c.connected) {
      // Still in step: a plain command goes through, and QUIT ends the session.
      EXPECT_EQ(t.client->SendCmd(u"NOOP"), 250);
      t.client->Disconnect();
    }
    const Lines lines = t.Finish();
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("evil"), std::string::npos) << line;
      EXPECT_EQ(line.rfind("MAIL", 0), std::string::npos) << line;
      EXPECT_EQ(line.rfind("RCPT", 0), std::string::npos) << line;
    }
    if (c.connected) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "QUIT");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Explicit TLS modes against a server that does not offer STARTTLS (plain TCP)

TEST(IdSMTPExplicitTlsTest, StartTlsOutcomesOnAPlainServer) {
  const Lines inTheClear = {"AUTH LOGIN",
                            kUserB64,
                            kPasswordB64,
                            "MAIL FROM:<user@example.org>",
                            "RCPT TO:<support@example.org>",
                            "DATA",
                            "<message>",
                            ".",
                            "QUIT"};
  const auto then = [](Lines head, const Lines& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const ServerAction offersTls = Reply({"250-scripted.test", "250-STARTTLS", "250 AUTH LOGIN"});
  struct Case {
    const char* name;
    TIdUseTLS mode;
    std::vector<Override> overrides;
    const char* raised;  // class name of the exception, or null
    Lines lines;
  } const cases[] = {
      {"explicit, not offered: goes on in the clear",
       utUseExplicitTLS,
       {},
       nullptr,
       then({"EHLO client.test"}, inTheClear)},
      {"required, not offered: QUIT and refusal",
       utUseRequireTLS,
       {},
       "EIdTLSClientTLSNotAvailable",
       {"EHLO client.test", "QUIT"}},
      {"explicit, STARTTLS refused: goes on in the clear",
       utUseExplicitTLS,
       {{"EHLO", offersTls}, {"STARTTLS", Reply("454 4.7.0 TLS not available now")}},
       nullptr,
       then({"EHLO client.test", "STARTTLS"}, inTheClear)},
      {"required, STARTTLS refused: QUIT and refusal",
       utUseRequireTLS,
       {{"EHLO", offersTls}, {"STARTTLS", Reply("454 4.7.0 TLS not available now")}},
       "EIdTLSClientTLSNegCmdFailed",
       {"EHLO client.test", "STARTTLS", "QUIT"}},
      // The server says yes but cannot speak TLS: the handshake fails, and nothing more can be
      // said on that connection, not even QUIT.
      {"handshake fails: closed without QUIT",
       utUseExplicitTLS,
       {{"EHLO", offersTls}, {"STARTTLS", Reply("220 2.0.0 go ahead")}},
       "any",
       {"EHLO client.test", "STARTTLS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.WaitMs(2000);
    for (const Override& o : c.overrides) server.On(o.step, o.action, o.occurrence);
    server.Start();
    auto client = MakeComponent<TIdSMTP>();
    auto ssl = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
    client->SetHost(u"127.0.0.1");
    client->SetIOHandler(ssl.get());
    client->SetUseTLS(c.mode);
    client->SetPort(server.Port());
    client->Username = kUser;
    client->Password = kPassword;
    client->HeloName = u"client.test";
    client->SetReadTimeout(1000);
    client->Connect();
    EXPECT_TRUE(ssl->PassThrough());
    std::string raised;
    try {
      client->Send(*NewMessage(*client));
      client->Disconnect();
    } catch (const Exception& e) {
      raised = U8(e.ClassName());
    }
    if (c.raised == nullptr) {
      EXPECT_EQ(raised, "");
    } else if (std::string(c.raised) != "any") {
      EXPECT_EQ(raised, c.raised);
    } else {
      EXPECT_NE(raised, "");
    }
    EXPECT_FALSE(client->Connected());
    ASSERT_TRUE(server.WaitDialogues(1, 5000));
    Lines lines = From(server.Transcript(), "");
    // What the server made of the client's TLS hello is not a line the client wrote.
    if (c.lines.back() == "STARTTLS" && lines.size() > c.lines.size()) lines.resize(c.lines.size());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(server.Received().find("QUIT") == std::string::npos, c.lines.back() != "QUIT");
  }
}

}  // namespace
