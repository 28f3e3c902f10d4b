// SPDX-License-Identifier: MIT
#include "smtp/IdSMTPTrace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "smtp/IdReplySMTP.h"
#include "support/Process.h"

namespace {

using Lines = std::vector<std::string>;

// The file's lines without their time stamps; every line must carry one.
Lines TraceLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Lines lines;
  std::string line;
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d (.*)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
    lines.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return lines;
}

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

// A file that cannot be opened gives no trace file object, and a trace without one is silent.
TEST(TraceFileTest, UnopenableFileIsNoTrace) {
  TempDir dir;
  EXPECT_EQ(TIdTraceFile::Open(Utf8ToUtf16(dir.path())), nullptr);
  EXPECT_EQ(TIdTraceFile::Open(Utf8ToUtf16(dir.path() + "/missing/dir/trace.log")), nullptr);
  EXPECT_EQ(TIdTraceFile::Open(u""), nullptr);
  auto trace = MakeComponent<TIdSMTPTrace>(nullptr);
  TIdBytes b{'x', '\r', '\n'};
  trace->Send(b);
  trace->Failed(std::runtime_error("x"));
}

}  // namespace
