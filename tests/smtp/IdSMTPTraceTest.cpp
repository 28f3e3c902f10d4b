// SPDX-License-Identifier: MIT
#include "smtp/IdSMTPTrace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "smtp/IdReplySMTP.h"
#include "smtp/IdSMTP.h"
#include "support/Process.h"
#include "support/ScriptedServer.h"
#include "support/TraceLines.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

using Lines = std::vector<std::string>;

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.path() + "/trace.log";
    trace = MakeComponent<TIdSMTPTrace>(TIdTraceFile::Open(Utf8ToUtf16(path)));
  }
  void C(const std::string& bytes) {
    TIdBytes b(bytes.begin(), bytes.end());
    trace->Send(b);
    EXPECT_EQ(std::string(b.begin(), b.end()), bytes) << "the trace changed what is sent";
  }
  void S(const std::string& bytes) {
    TIdBytes b(bytes.begin(), bytes.end());
    trace->Receive(b);
  }
  TempDir dir;
  std::string path;
  std::unique_ptr<TIdSMTPTrace> trace;
};

// Both AUTH LOGIN payloads are "<redacted>", wherever the line breaks fall; the message is
// counted (dot-stuffed lines included, the closing "." not) however it is cut into writes; an
// accepted message is the outcome.
TEST_F(TraceTest, CredentialsRedactedAndMessageCounted) {
  S("220 mail.test ESMTP\r\n");
  C("EHLO client\r\n");
  S("250-mail.test\r\n250 AUTH LOGIN PLAIN\r\n");
  C("AUTH LOGIN\r\n");
  S("334 VXNlcm5hbWU6\r\n");
  C("dXNlcg");
  C("==\r\n");
  S("334 UGFzc3dvcmQ6\r\n");
  C("c2VjcmV0\r\n");
  S("235 2.7.0 ok\r\n");
  C("MAIL FROM:<user@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  S("250 ok\r\n250 ok\r\n354 go\r\n");
  C("Subject: secret plans\r\n\r\nbody\r\n..dot\r");
  C("\n.");
  C("\r");
  C("\n");
  S("250 2.0.0 queued as 1\r\n");
  C("QUIT\r\n");
  S("221 bye\r\n");
  const Lines expected = {
      "S: 220 mail.test ESMTP",
      "C: EHLO client",
      "S: 250-mail.test",
      "S: 250 AUTH LOGIN PLAIN",
      "C: AUTH LOGIN",
      "S: 334 VXNlcm5hbWU6",
      "C: <redacted>",
      "S: 334 UGFzc3dvcmQ6",
      "C: <redacted>",
      "S: 235 2.7.0 ok",
      // The user name is no secret: only the password is scrubbed from other lines.
      "C: MAIL FROM:<user@b>",
      "C: RCPT TO:<c@d>",
      "C: DATA",
      "S: 250 ok",
      "S: 250 ok",
      "S: 354 go",
      "C: <message: 4 lines, 38 bytes>",
      "C: .",
      "S: 250 2.0.0 queued as 1",
      "outcome: accepted: 250 2.0.0 queued as 1",
      "C: QUIT",
      "S: 221 bye",
  };
  EXPECT_EQ(TraceLines(path), expected);
}

// An initial response on the AUTH line, every line of a longer exchange, and a server that
// repeats a credential (encoded or decoded) in a reply or an error: none of it reaches the file.
// Control characters from the server are shown, not written.
TEST_F(TraceTest, NoCredentialInAnyFormAndNoControlCharacters) {
  // What the client tells the trace before it sends the response.
  trace->AddSecret(u"AHVzZXIAaHVudGVyMg==");
  trace->AddSecret(u"aHVudGVyMg==");
  trace->AddSecret(u"hunter2");
  C("AUTH PLAIN AHVzZXIAaHVudGVyMg==\r\n");
  S("334 \r\n");
  C("aHVudGVyMg==\r\n");
  S("535 5.7.8 aHVudGVyMg== is not hunter2\x1b[2J\r\n");
  trace->Failed(EIdSMTPReplyError(535, TIdSMTPEnhancedCode(),
                                  u"5.7.8 aHVudGVyMg== is not hunter2\r\nsecond line\r\n"));
  C("RCPT TO:<x@y>\r\n");
  const Lines lines = TraceLines(path);
  const Lines expected = {
      "C: AUTH PLAIN <redacted>",
      "S: 334 ",
      "C: <redacted>",
      "S: 535 5.7.8 <redacted> is not <redacted>\\x1B[2J",
      "outcome: failed at AUTH PLAIN <redacted>: EIdSMTPReplyError: 5.7.8 <redacted> is not "
      "<redacted> / second line",
      "cause: the login was refused: reply 535 (permanent)",
      "C: RCPT TO:<x@y>",
  };
  EXPECT_EQ(lines, expected);
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  for (const char* secret : {"hunter", "aHVud", "AHVzZX", "\x1b"})
    EXPECT_EQ(all.str().find(secret), std::string::npos) << secret;
}

// A message cut off by a closed connection is still counted; failures of other exception
// classes name their type.
TEST_F(TraceTest, UnfinishedMessageAndForeignFailure) {
  trace->Connect(nullptr);
  C("DATA\r\n");
  S("354 go\r\n");
  C("line one\r\nline");
  trace->Disconnect();
  trace->Disconnect();
  trace->Failed(std::runtime_error("gone"));
  const Lines expected = {
      "connected",         "C: DATA",
      "S: 354 go",         "C: <message: 1 lines, 10 bytes, not finished>",
      "connection closed", "outcome: failed at message data: std::runtime_error: gone",
  };
  EXPECT_EQ(TraceLines(path), expected);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Every piece of 4 or more characters of the secrets that the text shows outside "<redacted>".
std::set<std::string> Leaks(const std::string& text, const std::vector<std::string>& secrets) {
  std::string rest = text;
  for (size_t at = rest.find("<redacted>"); at != std::string::npos; at = rest.find("<redacted>"))
    rest.replace(at, 10, "\n");
  std::set<std::string> found;
  for (const std::string& secret : secrets)
    for (size_t i = 0; i + 4 <= secret.size(); ++i)
      if (rest.find(secret.substr(i, 4)) != std::string::npos) found.insert(secret.substr(i, 4));
  return found;
}

// A client with a trace attached, against servers that echo the password in every way they
// can: before it was sent, after it was asked for with a misleading challenge, in challenges
// sent ahead, split over lines, across the cut of a long line. The file shows no piece of the
// password or of the base64 forms the login sends, in any line.
TEST(TraceRedactionDialogueTest, HostileServersNeverGetThePasswordIntoTheFile) {
  const std::string user = "user@example.org", password = "trelb5830";
  const std::vector<std::string> secrets = {password, "dHJlbGI1ODMw"};
  const std::string ehloAuth = "250 AUTH LOGIN";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ServerAction>> overrides;
    std::vector<std::string> expected;  // lines the file must hold
  };
  const std::string longLine = "250-" + std::string(4092 - 5, 'x') + "trelb5830";
  const Case cases[] = {
      {"password asked for as the user name, echoed in the 535",
       {{"AUTH-USER", Reply("334 VXNlcm5hbWU6")},
        {"AUTH-PASS", Reply("535 5.7.8 which is trelb5830: wrong")}},
       {"S: 535 5.7.8 which is <redacted>: wrong",
        "outcome: failed at AUTH LOGIN: EIdSMTPReplyError: which is <redacted>: wrong"}},
      {"password challenge mentions the user",
       {{"AUTH-USER", Reply("334 UGFzc3dvcmQgZm9yIHVzZXI6")},
        {"AUTH-PASS", Reply("535 5.7.8 trelb5830 dHJlbGI1ODMw")}},
       {"S: 535 5.7.8 <redacted> <redacted>"}},
      {"both challenges at once",
       {{"AUTH", Reply({"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"})},
        {"AUTH-USER", Reply("535 5.7.8 trelb5830")},
        {"AUTH-PASS", Reply("535 5.7.8 again trelb5830")}},
       {}},
      // The script does not see " 334" as a challenge: the payloads reach it as commands.
      {"challenge with a leading blank",
       {{"AUTH", Reply(" 334 VXNlcm5hbWU6")},
        {"DXNLCKBLEGFTCGXLLM9YZW==", Reply(" 334 UGFzc3dvcmQ6")},
        {"DHJLBGI1ODMW", Reply("535 5.7.8 no trelb5830")}},
       {"S: 535 5.7.8 no <redacted>"}},
      {"echo split over four lines",
       {{"AUTH-PASS", Reply({"535-dHJlbG", "535-I1ODMw", "535-trel", "535 b5830"})}},
       {"S: 535-<redacted>", "S: 535 <redacted>"}},
      {"echo with a control byte",
       {{"AUTH-PASS", Reply("535 trelb\x01"
                            "5830")}},
       {"S: 535 <redacted>"}},
      {"echo across the cut of a long line",
       {{"EHLO", Reply({longLine, ehloAuth})}, {"AUTH-PASS", Reply("535 no")}},
       {}},
      {"password in the greeting and the EHLO reply, before it was sent",
       {{"GREETING", Reply("220 hello trelb5830")},
        {"EHLO", Reply({"250-dHJlbGI1ODMw", ehloAuth})},
        {"AUTH-PASS", Reply("535 no")}},
       {"S: 220 hello <redacted>", "S: 250-<redacted>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.WaitMs(3000);
    for (const auto& [step, action] : c.overrides) server.On(step, action);
    server.Start();
    TempDir dir;
    const std::string path = dir.path() + "/trace.log";
    auto trace = MakeComponent<TIdSMTPTrace>(TIdTraceFile::Open(Utf8ToUtf16(path)));
    auto smtp = MakeComponent<TIdSMTP>();
    auto handler = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
    smtp->SetHost(u"127.0.0.1");
    smtp->SetPort(server.Port());
    smtp->Username = Utf8ToUtf16(user);
    smtp->Password = Utf8ToUtf16(password);
    smtp->HeloName = u"client.test";
    smtp->SetConnectTimeout(3000);
    smtp->SetReadTimeout(3000);
    smtp->SetIOHandler(handler.get());
    trace->Attach(*smtp);
    try {
      smtp->Connect();
      auto* msg = MakeOwnedComponent<TIdMessage>(smtp.get());
      msg->From().Address = Utf8ToUtf16(user);
      msg->Recipients().Add().Address = u"support@example.org";
      msg->Body().SetText(u"abc");
      smtp->Send(*msg);
      smtp->Disconnect();
    } catch (const std::exception& e) {
      trace->Failed(e);
    }
    smtp->SetIOHandler(nullptr);
    handler.reset();
    server.Stop();
    const std::string all = ReadAll(path);
    EXPECT_EQ(Leaks(all, secrets), std::set<std::string>{}) << all;
    EXPECT_EQ(all.find("dXNlckBleGFtcGxlLm9yZw=="), std::string::npos) << all;
    const Lines lines = TraceLines(path);
    for (const std::string& line : c.expected)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << all;
  }
}

// The error box's lines go through the same file: an account added to it is scrubbed there too.
TEST(TraceRedactionDialogueTest, LinesWrittenDirectlyAreScrubbed) {
  TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  {
    auto file = TIdTraceFile::Open(Utf8ToUtf16(path));
    ASSERT_NE(file, nullptr);
    file->AddAccount(u"user@example.org", u"trelb5830");
    file->WriteLine(u"outcome: failed: EAccessViolation: at trelb5830 / dXNlckBleGFtcGxlLm9yZw==");
  }
  EXPECT_EQ(TraceLines(path),
            (Lines{"outcome: failed: EAccessViolation: at <redacted> / <redacted>"}));
}

}  // namespace
