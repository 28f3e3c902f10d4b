// SPDX-License-Identifier: MIT
#include "report/Unit_Mail.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/SysUtils.h"
#include "report/BuildConfig.h"
#include "report/ReportCut.h"
#include "smtp/IdSMTP.h"
#include "smtp/IdSMTPTrace.h"
#include "support/OpenSSLServer.h"
#include "support/Process.h"
#include "support/ReferenceBase64.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedServer.h"
#include "support/TlsTestServer.h"
#include "support/TraceLines.h"
#include "support/UnansweredListener.h"
#include "transport/IdStack.h"

namespace {

using Lines = std::vector<std::string>;

std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

// The bytes of base64 text; what is not base64 (line ends) is skipped.
std::string FromBase64(const std::string& text) {
  static const std::string table =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = table.find(c);
    if (v == std::string::npos) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The lines of a text whose every line ends in CR LF.
Lines SplitCrLf(const std::string& text) {
  Lines lines;
  for (size_t p = 0, e; (e = text.find("\r\n", p)) != std::string::npos; p = e + 2)
    lines.push_back(text.substr(p, e - p));
  return lines;
}

const std::u16string kSubject = u"RoZivedu3バグ報告";
const std::u16string kSupport = BuildConfig::SupportAddress;
// RFC 5322's msg-id as the report has it: 128 random bits in hex, in the account's domain.
const std::regex kMessageIdLine(
    "Message-ID: <[0-9a-f]{32}@" +
    std::regex_replace(U8(BuildConfig::Account).substr(U8(BuildConfig::Account).find('@') + 1),
                       std::regex("[.]"), "[.]") +
    ">");
const std::u16string kAccount = BuildConfig::Account;

// A TLS 1.0 server on an ephemeral loopback port playing a scripted SMTP dialogue.
struct Server {
  ScriptedServer script;
  std::unique_ptr<TlsTestServer> tls;

  explicit Server(TlsTestServer::Protocol protocol = TlsTestServer::Protocol::Tls10Only) {
    script.WaitMs(3000);
    TlsTestServer::Options options;
    options.protocol = protocol;
    options.session = [this](TestChannel& channel) { script.RunDialogue(channel); };
    do {
      tls = std::make_unique<TlsTestServer>(options);
    } while (PortShowsAPieceOf(tls->Port(), U8(BuildConfig::Password)));
  }
  // Submits the report the way the program does, to this server; returns the seconds the
  // submission took.
  double Submit(const std::u16string& body) {
    const auto start = std::chrono::steady_clock::now();
    MailSendTo(u"127.0.0.1", tls->Port(), u"RoZivedu3", kAccount, kSupport, kSubject, body);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(tls->WaitDone(15000));
    return seconds;
  }
};

std::string LocalHostName() {
  // The stack object lives while some component does.
  auto holder = MakeComponent<TIdSMTP>();
  return U8(GStack->HostName());
}

TEST(Unit_MailTest, TheWholeDialogueLineByLine) {
  Server server;
  const std::string body = "報告\r\n.dot line\r\n\r\nend\r\n";
  server.Submit(Utf8ToUtf16(body));
  const Lines all = server.script.Transcript();

  Lines expected = {"EHLO " + LocalHostName(),
                    "AUTH LOGIN",
                    ReferenceBase64(U8(kAccount)),
                    ReferenceBase64(U8(BuildConfig::Password)),
                    "MAIL FROM:<" + U8(kAccount) + ">",
                    "RCPT TO:<" + U8(kSupport) + ">",
                    "DATA",
                    "From: \"RoZivedu3\" <" + U8(kAccount) + ">",
                    "Subject: =?UTF-8?B?" + ReferenceBase64(U8(kSubject)) + "?=",
                    "To: " + U8(kSupport),
                    "Content-Type: text/plain; charset=UTF-8",
                    "Content-Transfer-Encoding: BASE64",
                    "Date: <any>",
                    "Message-ID: <any>",
                    "MIME-Version: 1.0",
                    "",
                    ReferenceBase64(body),
                    ".",
                    "QUIT"};
  ASSERT_EQ(all.size(), expected.size()) << ::testing::PrintToString(all);
  for (size_t i = 0; i < all.size(); ++i) {
    if (expected[i] == "Date: <any>") {
      EXPECT_EQ(all[i].rfind("Date: ", 0), 0u) << all[i];
    } else if (expected[i] == "Message-ID: <any>") {
      EXPECT_TRUE(std::regex_match(all[i], kMessageIdLine)) << all[i];
    } else {
      EXPECT_EQ(all[i], expected[i]) << "line " << i;
    }
  }
  // The message went out in TLS 1.0, with the host as server name.
  EXPECT_EQ(server.tls->NegotiatedVersion(), "TLSv1");
  EXPECT_TRUE(server.tls->ServerNameSent());
  EXPECT_EQ(server.tls->ServerName(), "127.0.0.1");
}

TEST(Unit_MailTest, AnEmptyReportIsStillSubmitted) {
  Server server;
  server.Submit(u"");
  const auto messages = server.script.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The header block and the empty line, and no body line at all.
  const std::string& m = messages[0];
  EXPECT_EQ(m.substr(m.size() - 4), "\r\n\r\n") << m;
  EXPECT_EQ(m.find("\r\n\r\n"), m.size() - 4);
}

// Every failure ends MailSendTo quietly, within the read limit, and without QUIT: freeing the
// handler closes what is still open.
TEST(Unit_MailTest, FailuresEndQuietlyWithoutQuit) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ServerAction>> overrides;
    Lines tail;  // the last lines the client wrote
  } const cases[] = {
      {"greeting refused", {{"GREETING", Reply("554 5.3.2 not now")}}, {}},
      {"password refused",
       {{"AUTH-PASS", Reply("535 5.7.8 Authentication failed")}},
       {"AUTH LOGIN", ReferenceBase64(U8(kAccount)), ReferenceBase64(U8(BuildConfig::Password))}},
      {"recipient refused",
       {{"RCPT", Reply("550 5.1.1 unknown")}},
       {"RCPT TO:<" + U8(kSupport) + ">", "RSET"}},
      {"server silent after DATA", {{"DATA", Silence(11000)}}, {"DATA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    for (const auto& [step, action] : c.overrides) server.script.On(step, action);
    const double seconds = server.Submit(u"text");
    // The read limit is 10 s: a silent server costs exactly that, an answer nothing. A client
    // without the limit would wait until the server gives up (11 s of silence, then 3 s more);
    // the bounds leave room for a loaded machine below that.
    const bool silent = c.overrides[0].second.kind == ServerAction::Kind::Silence;
    EXPECT_LT(seconds, silent ? 12.5 : 5.0);
    if (silent) {
      EXPECT_GT(seconds, 9.5);
    }
    const Lines all = server.script.Transcript();
    ASSERT_GE(all.size(), c.tail.size());
    EXPECT_EQ(Lines(all.end() - static_cast<long>(c.tail.size()), all.end()), c.tail);
    for (const auto& line : all) EXPECT_NE(line, "QUIT");
  }
}

// A server that declares a size limit in EHLO gets a report too large for it cut to fit: its
// first and last lines as they are, and between them the line that says what was left out. A
// report that fits, and a server that declares no limit we can read, get the report unchanged.
TEST(Unit_MailTest, AReportLargerThanTheServerTakesGoesOutCut) {
  TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  const ScopedEnv env("DAVOZAVEV_TRACE", path.c_str());
  constexpr uint64_t kLimit = 100000;
  const struct {
    const char* sizeLine;
    size_t reportBytes;
    bool cut;
  } cases[] = {
      {"250 SIZE 100000", 2 * kLimit, true},  {"250 size 100000", 2 * kLimit, true},
      {"250 SIZE 100000", kLimit / 2, false}, {"250 SIZE", 2 * kLimit, false},
      {"250 SIZE 0", 2 * kLimit, false},      {"250 8BITMIME", 2 * kLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sizeLine << ", " << c.reportBytes << " bytes");
    std::filesystem::remove(path);
    Lines report;
    std::string text;
    for (int i = 0; text.size() < c.reportBytes; ++i) {
      report.push_back("行 " + std::to_string(i) + (i % 2 ? " 報告の行" : " report line ") +
                       std::string(static_cast<size_t>(i % 70), 'x'));
      text += report.back() + "\r\n";
    }
    Server server;
    server.script.On("EHLO", Reply({"250-scripted.test greets you", "250-AUTH LOGIN", c.sizeLine}));
    server.Submit(Utf8ToUtf16(text));
    const auto messages = server.script.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string& m = messages[0];
    const size_t end = m.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string body = FromBase64(m.substr(end + 4));
    std::ifstream in(path, std::ios::binary);
    const std::string trace{std::istreambuf_iterator<char>(in), {}};
    const std::string traceLine = "report cut to fit the server's limit of 100000 bytes: ";
    if (!c.cut) {
      EXPECT_TRUE(body == text);
      EXPECT_EQ(trace.find(traceLine), std::string::npos);
      continue;
    }
    EXPECT_LE(m.size(), kLimit - kReportCutMargin);
    const Lines lines = SplitCrLf(body);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), report.front());
    EXPECT_EQ(lines.back(), report.back());
    const auto marker = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("（中略：", 0) == 0;
    });
    ASSERT_NE(marker, lines.end());
    const auto head = static_cast<size_t>(marker - lines.begin());
    const size_t tail = lines.size() - head - 1;
    EXPECT_TRUE(std::equal(lines.begin(), marker, report.begin()));
    EXPECT_TRUE(std::equal(marker + 1, lines.end(), report.end() - static_cast<long>(tail)));
    uint64_t omitted = 0;
    for (size_t i = head; i < report.size() - tail; ++i) omitted += report[i].size() + 2;
    EXPECT_EQ(*marker, U8(ReportCutMarker(report.size() - head - tail, omitted, kLimit)));
    EXPECT_NE(trace.find(traceLine + std::to_string(report.size() - head - tail) + " of its " +
                         std::to_string(report.size()) + " lines (" + std::to_string(omitted) +
                         " bytes) left out"),
              std::string::npos)
        << trace;
  }
}

// Running out of memory while the mail is built is one more failure that nobody is told of:
// the submission is dropped and the caller goes on (the entry would otherwise show an error
// box and end with exit code 1).
// Not under a sanitizer: their shadow memory and allocators reserve more address space than
// any such limit allows, so the limit would fail in the wrong place or not at all.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define DAVOZAVEV_NO_ADDRESS_LIMIT 1
#endif
#endif
#if defined(DAVOZAVEV_SANITIZER_BUILD) || defined(__SANITIZE_ADDRESS__) || \
    defined(__SANITIZE_THREAD__)
#define DAVOZAVEV_NO_ADDRESS_LIMIT 1
#endif
#if !defined(DAVOZAVEV_NO_ADDRESS_LIMIT)
// Connects to a fresh server, leaves only a little address space, and submits a body far
// larger than that room. Exits 0 when MailSendTo came back after the greeting and nothing more.
[[noreturn]] void SubmitWithoutRoomForTheBody() {
  Server server;
  const std::string ehlo = "EHLO " + LocalHostName();
  const std::u16string body(size_t{64} << 20, u'x');
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{48} << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(3);
  server.Submit(body);
  std::exit(server.script.Transcript() == Lines{ehlo} ? 0 : 2);
}

#endif

TEST(Unit_MailTest, RunningOutOfMemoryEndsQuietlyToo) {
#if defined(DAVOZAVEV_NO_ADDRESS_LIMIT)
  GTEST_SKIP() << "needs a real address-space limit, which no sanitizer build has";
#else
  EXPECT_EXIT(SubmitWithoutRoomForTheBody(), testing::ExitedWithCode(0), "");
#endif
}

// The tree's build offers TLS 1.0 to 1.3 (DAVOZAVEV_TLS_VERSIONS 1.0+, the default), so a server
// that refuses TLS 1.0 gets the report all the same, in TLS 1.3: one that accepts TLS 1.2 and
// newer only, and one on OpenSSL's defaults (which refuses TLS 1.0 for want of a signature
// algorithm of its security level). A TLS 1.0-only server gets it in TLS 1.0
// (TheWholeDialogueLineByLine).
TEST(Unit_MailTest, ServersThatRefuseTls10GetTheReportInTls13) {
  ASSERT_EQ(BuildConfig::TLSVersions,
            (TIdSSLVersions{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}))
      << "the submission tests expect the default TLS settings";
  for (const auto protocol :
       {TlsTestServer::Protocol::Tls12Plus, TlsTestServer::Protocol::Defaults}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    Server server(protocol);
    const double seconds = server.Submit(u"text");
    EXPECT_LT(seconds, 5.0);
    EXPECT_TRUE(server.tls->HandshakeCompleted());
    EXPECT_EQ(server.tls->NegotiatedVersion(), "TLSv1.3");
    EXPECT_EQ(server.script.Messages().size(), 1u);
  }
}

// A TLS 1.2 server that signs with SHA-1 only is refused: the default build's TLS 1.2 is held to
// the library's security level, as any OpenSSL 3 client on its defaults. The transcript names the
// versions offered, in the settings and in the cause.
TEST(Unit_MailTest, ATls12ServerSigningWithSha1OnlyIsRefusedAndTheTraceSaysWhy) {
  if (OpenSSLServer::Tool().empty()) GTEST_SKIP() << "no openssl tool";
  TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  const ScopedEnv env("DAVOZAVEV_TRACE", path.c_str());
  const auto files = OpenSSLServer::MakeCertificate(dir.path(), 2048);
  std::unique_ptr<OpenSSLServer> listening;
  do {
    listening = std::make_unique<OpenSSLServer>(
        std::vector<std::string>{"-cert", files.cert, "-key", files.key, "-tls1_2", "-sigalgs",
                                 "RSA+SHA1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  } while (listening->Listening() &&
           PortShowsAPieceOf(listening->Port(), U8(BuildConfig::Password)));
  OpenSSLServer& server = *listening;
  ASSERT_TRUE(server.Listening()) << server.Output(0);
  MailSendTo(u"127.0.0.1", server.Port(), u"RoZivedu3", kAccount, kSupport, kSubject, u"text");
  EXPECT_NE(server.Output().find("no shared signature algorithms"), std::string::npos);
  const Lines lines = TraceLines(path);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find(", implicit TLS, TLS versions offered: TLS 1.0, TLS 1.1, TLS 1.2, TLS "
                          "1.3, server certificate not checked, "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[lines.size() - 2].rfind("outcome: failed at TLS handshake with 127.0.0.1 at "
                                          "127.0.0.1:" +
                                              std::to_string(server.Port()) + ": ",
                                          0),
            0u)
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(),
            "cause: the server answered the client's hello with the alert \"handshake failure\": "
            "the server and this build probably share no TLS version or signature algorithm "
            "(this build offers TLS 1.0, TLS 1.1, TLS 1.2, TLS 1.3)");
}

TEST(Unit_MailTest, TheHeaderEncodingChoice) {
  char16_t encoding = u'Q';
  std::u16string charset = u"ISO-2022-JP";
  Dummy->IdMessage_InitializeISO(encoding, charset);
  EXPECT_EQ(encoding, u'B');
  EXPECT_EQ(charset, u"UTF-8");
}

// The transcript that DAVOZAVEV_TRACE asks for, over the real TLS road: the server and port,
// TLS version and cipher, the dialogue with both AUTH LOGIN payloads redacted, the message as
// counts only, and the outcome where the run ended. In no case does the password appear, in
// clear or in base64, whole or in part.
TEST(Unit_MailTest, TraceOfEachWayARunEnds) {
  TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  const ScopedEnv env("DAVOZAVEV_TRACE", path.c_str());
  const std::string body = "秘密の報告 line\r\nsecond\r\n";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, ServerAction>> overrides;
    std::string outcome;  // the start of the last "outcome:" line
    bool connected;
  } cases[] = {
      {"accepted", {}, "outcome: accepted: 250", true},
      // The server even repeats the payload it refuses.
      {"password refused",
       {{"AUTH-PASS", Reply("535 5.7.8 " + ReferenceBase64("trelb5830") + " rejected")}},
       "outcome: failed at AUTH LOGIN: EIdSMTPReplyError: <redacted> rejected",
       true},
      {"recipient refused",
       {{"RCPT", Reply("550 5.1.1 unknown")}},
       "outcome: failed at RCPT TO:<" + U8(kSupport) + ">: EIdSMTPReplyError: unknown",
       true},
      {"no server", {}, "outcome: failed at connect to 127.0.0.1:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    uint16_t port = 0;
    if (c.connected) {
      Server server;
      for (const auto& [step, action] : c.overrides) server.script.On(step, action);
      port = server.tls->Port();
      server.Submit(Utf8ToUtf16(body));
    } else {
      do {
        port = ClosedLoopbackPort();
      } while (PortShowsAPieceOf(port, U8(BuildConfig::Password)));
      MailSendTo(u"127.0.0.1", port, u"RoZivedu3", kAccount, kSupport, kSubject, Utf8ToUtf16(body));
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string all = content.str();
    const Lines lines = TraceTextLines(all);
    Lines outcomes;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(outcomes),
                 [](const std::string& l) { return l.rfind("outcome: ", 0) == 0; });
    ASSERT_EQ(outcomes.size(), 1u) << all;
    EXPECT_EQ(outcomes[0].rfind(c.outcome, 0), 0u) << outcomes[0];
    if (!c.connected) {
      EXPECT_EQ(outcomes[0].rfind(c.outcome + std::to_string(port) + ": ", 0), 0u);
      // The settings, the outcome and its cause.
      EXPECT_EQ(lines.size(), 3u) << all;
    } else {
      // After the settings and the TCP connect.
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(
          lines[2].rfind("connected to 127.0.0.1:" + std::to_string(port) + ", TLSv1, cipher ", 0),
          0u)
          << lines[2];
      const auto auth = std::find(lines.begin(), lines.end(), "C: AUTH LOGIN");
      ASSERT_LT(std::distance(auth, lines.end()), static_cast<long>(lines.size()));
      ASSERT_GE(std::distance(auth, lines.end()), 5);
      EXPECT_EQ(auth[2], "C: <redacted>");
      EXPECT_EQ(auth[4], "C: <redacted>");
    }
    if (std::string(c.name) == "accepted") {
      // The header block (9 lines), the empty line and one base64 body line.
      const auto message = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("C: <message: ", 0) == 0;
      });
      ASSERT_NE(message, lines.end());
      EXPECT_TRUE(std::regex_match(*message, std::regex(R"(C: <message: 10 lines, \d+ bytes>)")))
          << *message;
      EXPECT_EQ(message[1], "C: .");
      EXPECT_NE(std::find(lines.begin(), lines.end(), "C: QUIT"), lines.end());
    }
    // Neither the message nor any piece of the password.
    for (const std::string& secret : {std::string("trelb5830"), ReferenceBase64("trelb5830")})
      for (size_t n = 4; n <= secret.size(); ++n)
        EXPECT_EQ(all.find(secret.substr(0, n)), std::string::npos) << secret.substr(0, n);
    for (const std::string& part :
         {std::string("Subject:"), ReferenceBase64(body), std::string("秘密")})
      EXPECT_EQ(all.find(part), std::string::npos) << part;
  }
}

// Without the variable, or with a file that cannot be opened, a run goes as it always does.
TEST(Unit_MailTest, NoTraceWithoutAUsableFile) {
  TempDir dir;
  for (const char* value : {static_cast<const char*>(nullptr), "", "/"}) {
    SCOPED_TRACE(value ? value : "unset");
    std::optional<ScopedEnv> env;
    if (value) env.emplace("DAVOZAVEV_TRACE", value);
    Server server;
    server.Submit(u"text");
    EXPECT_EQ(server.script.Messages().size(), 1u);
  }
}

// The file knows the build's password from its first line, so a line that does not come from
// the dialogue (the error box's outcome) is scrubbed as well.
TEST(Unit_MailTest, TraceFileHidesThePasswordFromItsFirstLine) {
  TempDir dir;
  const std::string path = dir.path() + "/trace.log";
  const ScopedEnv env("DAVOZAVEV_TRACE", path.c_str());
  OpenTraceFile()->WriteLine(u"outcome: failed: Exception: bad trelb5830 / " +
                             Utf8ToUtf16(ReferenceBase64("trelb5830")));
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("outcome: failed: Exception: bad <redacted> / <redacted>"), std::string::npos)
      << line;
}

}  // namespace
