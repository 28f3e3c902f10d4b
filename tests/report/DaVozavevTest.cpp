// SPDX-License-Identifier: MIT
#include "report/DaVozavev.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/LineList.h"
#include "base/SysUtils.h"
#include "platform/PrivateDir.h"
#include "report/BuildConfig.h"
#include "report/Outbox.h"
#include "support/BuildPaths.h"
#include "support/Process.h"
#include "support/ScopedEnv.h"
#include "support/SilentListener.h"
#include "support/TraceLines.h"

namespace {

const std::string kToken = "iqoeibzha1596";
// No display, so the error box falls back to standard error; the C locale gives English
// system texts and UTF-8 as the ANSI code page.
const std::vector<std::string> kEnv = {"DISPLAY", "WAYLAND_DISPLAY", "LC_ALL=C"};

TEST(ExceptionReportTextTest, TemplateDotRuleAndLimit) {
  const std::u16string head =
      u"EFOpenError がモジュール DaVozavev の 00000000000012AB で発生しました。\r\n";
  const struct {
    std::u16string message;
    std::u16string text;
  } cases[] = {
      {u"ファイル x は開けません。 busy ", head + u"ファイル x は開けません。 busy.\r\n"},
      {u"   ", head + u"\r\n"},
      {u"ends with a dot.", head + u"ends with a dot.\r\n"},
      {u"", head + u"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.message));
    EXPECT_EQ(ExceptionReportText(u"EFOpenError", u"DaVozavev", 0x12AB, c.message), c.text);
  }
  const std::u16string longText =
      ExceptionReportText(u"EFOpenError", u"DaVozavev", 0x12AB, std::u16string(2000, u'm'));
  EXPECT_EQ(longText.size(), 1024u);
  EXPECT_EQ(longText.substr(0, head.size()), head);
  // A cut through a surrogate pair leaves no half of it.
  std::u16string pairs;
  for (int i = 0; i < 600; ++i) pairs += u"\U0001F41B";
  const std::u16string cut = ExceptionReportText(u"E", u"M", 0, pairs);
  EXPECT_LE(cut.size(), 1024u);
  EXPECT_FALSE(cut.back() >= 0xD800 && cut.back() <= 0xDBFF);
}

// The error box text with the address (which depends on the build) replaced by X's.
std::string MaskAddress(const std::string& err) {
  return std::regex_replace(err, std::regex("の [0-9A-F]{16} で"), "の XXXXXXXXXXXXXXXX で");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DaVozavevProcessTest, EndsAtOnceWithoutTokenOrReport) {
  TempDir dir;
  const std::string report = dir.Write("r.txt", "x");
  std::filesystem::create_directory(dir.path() + "/sub");
  std::filesystem::create_directory_symlink(dir.path() + "/sub", dir.path() + "/link");
  const std::vector<std::string> cases[] = {
      {},
      {"IQOEIBZHA1596", report},
      {"iqoeibzha159", report},
      {kToken},
      {kToken, dir.path() + "/missing.txt"},
      {kToken, dir.path() + "/sub"},
      {kToken, dir.path() + "/link"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv = {BuildPaths::kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = RunProcess(argv, kEnv);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The wait, when it runs, takes a full second by itself: anything below that shows it did not
    // run, however slow the start of the process is on a loaded machine.
    EXPECT_LT(r.elapsedMs, 1000) << "the one-second wait ran";
  }
}

TEST(DaVozavevProcessTest, ReportHeldOpenForWritingShowsTheCannotOpenBox) {
  TempDir dir;
  const std::string report = dir.Write("r.txt", "x");
  WriterHold writer(report);
  ASSERT_TRUE(writer.ok());
  const ProcessResult r = RunProcess({BuildPaths::kProgram, kToken, report}, kEnv);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(MaskAddress(r.err),
            "アプリケーションエラー\n"
            "EFOpenError がモジュール DaVozavev の XXXXXXXXXXXXXXXX で発生しました。\n"
            "ファイル " +
                report + " は開けません。 Device or resource busy.\n");
  EXPECT_GE(r.elapsedMs, 1000);
}

TEST(DaVozavevProcessTest, InvalidUtf8BehindAMarkShowsTheDecodingBox) {
  TempDir dir;
  const std::string report = dir.Write("r.txt", "\xEF\xBB\xBFok\r\nbad \xFF here\r\n");
  const ProcessResult r = RunProcess({BuildPaths::kProgram, kToken, report}, kEnv);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(MaskAddress(r.err),
            "アプリケーションエラー\n"
            "EEncodingError がモジュール DaVozavev の XXXXXXXXXXXXXXXX で発生しました。\n"
            "Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません.\n");
}

TEST(DaVozavevProcessTest, ReportReachesMailSendWithTheFiveValues) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/my reports");
  const std::string record = dir.path() + "/record";
  const struct {
    const char* name;
    std::string bytes;
    std::string body;
  } cases[] = {
      {"empty", "", ""},
      {"lines", "line1\nline2\r\n\r\nバグ", "line1\r\nline2\r\n\r\nバグ\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    // The path holds a blank, which stays part of the one argument it is in.
    const std::string report = dir.Write(std::string("my reports/") + c.name + ".txt", c.bytes);
    std::vector<std::string> env = kEnv;
    env.push_back("DAVOZAVEV_RECORD=" + record);
    const ProcessResult r =
        RunProcess({BuildPaths::kRecordingProgram, kToken, report, "ignored"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.elapsedMs, 1000);
    const std::string expected = std::string("RoZivedu3") + '\0' +
                                 Utf16ToUtf8(BuildConfig::Account) + '\0' +
                                 Utf16ToUtf8(BuildConfig::SupportAddress) + '\0' +
                                 "RoZivedu3バグ報告" + '\0' + c.body + '\0';
    EXPECT_EQ(ReadAll(record), expected);
  }
}

// With DAVOZAVEV_TRACE the run is written down (the report's path and size, how it ended and
// the exit code) and otherwise goes exactly as without it: same exit code, same box, nothing
// else written. A trace file that cannot be opened is ignored.
TEST(DaVozavevProcessTest, TraceRecordsTheRunAndChangesNothingElse) {
  TempDir dir;
  const std::string report = dir.Write("r.txt", "line one\r\nline two\r\n");
  const std::string trace = dir.path() + "/trace.log";
  {
    std::vector<std::string> env = kEnv;
    env.push_back("DAVOZAVEV_TRACE=" + trace);
    env.push_back("DAVOZAVEV_RECORD=" + dir.path() + "/record");
    const ProcessResult r = RunProcess({BuildPaths::kRecordingProgram, kToken, report}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
    const std::vector<std::string> expected = {
        "DaVozavev started", "report \"" + report + "\", 20 bytes", "exit code 0"};
    EXPECT_EQ(TraceLines(trace), expected);
  }
  {
    std::filesystem::remove(trace);
    std::vector<std::string> env = kEnv;
    env.push_back("DAVOZAVEV_TRACE=" + trace);
    const ProcessResult r = RunProcess({BuildPaths::kProgram, "other"}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
    const std::vector<std::string> expected = {
        "DaVozavev started", "started without the report token: nothing to do", "exit code 0"};
    EXPECT_EQ(TraceLines(trace), expected);
  }
  {
    std::filesystem::remove(trace);
    WriterHold writer(report);
    ASSERT_TRUE(writer.ok());
    const ProcessResult plain = RunProcess({BuildPaths::kProgram, kToken, report}, kEnv);
    std::vector<std::string> env = kEnv;
    env.push_back("DAVOZAVEV_TRACE=" + trace);
    const ProcessResult r = RunProcess({BuildPaths::kProgram, kToken, report}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, plain.err);
    const std::vector<std::string> expected = {"DaVozavev started",
                                               "report \"" + report + "\", 20 bytes",
                                               "outcome: failed: EFOpenError: ファイル " + report +
                                                   " は開けません。 Device or resource busy",
                                               "error box: no display: DISPLAY and WAYLAND_DISPLAY "
                                               "are not set; the text went to standard error",
                                               "exit code 1, after the error box"};
    EXPECT_EQ(TraceLines(trace), expected);
  }
  for (const std::string& unusable : {dir.path(), dir.path() + "/missing/trace.log"}) {
    SCOPED_TRACE(unusable);
    std::vector<std::string> env = kEnv;
    env.push_back("DAVOZAVEV_TRACE=" + unusable);
    env.push_back("DAVOZAVEV_RECORD=" + dir.path() + "/record");
    const ProcessResult r = RunProcess({BuildPaths::kRecordingProgram, kToken, report}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
  }
}

// The body that reached MailSend in a run of the recording program, or "<none>".
std::string RecordedBody(const std::string& record) {
  const std::string all = ReadAll(record);
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    pos = all.find('\0', pos);
    if (pos == std::string::npos) return "<none>";
    ++pos;
  }
  const size_t end = all.find('\0', pos);
  return end == std::string::npos ? "<none>" : all.substr(pos, end - pos);
}

ProcessResult RunRecording(const std::vector<std::string>& args, const std::string& record,
                           const std::vector<std::string>& prefix = {}) {
  std::filesystem::remove(record);
  std::vector<std::string> env = kEnv;
  env.push_back("DAVOZAVEV_RECORD=" + record);
  std::vector<std::string> argv = prefix;
  argv.push_back(BuildPaths::kRecordingProgram);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env);
}

// Whatever bytes the caller passed as the path name the file that is mailed: quotes and
// backslashes are ordinary characters, and a name that is not UTF-8 is still that name. Each

// A display that takes the connection and never answers (a dead ssh X forwarding) holds the
// program only for the display check: the box's text then goes to standard error as without a
// display, and the transcript names the step before it gives the exit code.
TEST(DaVozavevProcessTest, SilentDisplayIsGivenUpAndTheBoxGoesToStandardError) {
  TempDir dir;
  const std::string report = dir.Write("r.txt", "twenty bytes of text");
  const std::string trace = dir.path() + "/trace.log";
  SilentListener silent;
  ASSERT_GT(silent.Port(), 6000);
  // X display n is TCP port 6000 + n.
  const std::string display = "127.0.0.1:" + std::to_string(silent.Port() - 6000);
  WriterHold writer(report);
  ASSERT_TRUE(writer.ok());
  const ProcessResult plain = RunProcess({BuildPaths::kProgram, kToken, report}, kEnv);
  const ProcessResult r = RunProcess(
      {BuildPaths::kProgram, kToken, report},
      {"DISPLAY=" + display, "WAYLAND_DISPLAY", "LC_ALL=C", "DAVOZAVEV_TRACE=" + trace}, 60000);
  ASSERT_FALSE(r.timedOut) << "still waiting for the display";
  // The display's few seconds after the one-second wait, with a margin for a loaded machine.
  EXPECT_LT(r.elapsedMs, 35000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, plain.err);
  const std::vector<std::string> expected = {
      "DaVozavev started", "report \"" + report + "\", 20 bytes",
      "outcome: failed: EFOpenError: ファイル " + report +
          " は開けません。 Device or resource busy",
      "error box: X display \"" + display +
          "\" did not answer within 5 s; the text went to standard error",
      "exit code 1, after the error box"};
  EXPECT_EQ(TraceLines(trace), expected);
}

// report has a look-alike beside it that a mangled path would reach instead.
TEST(DaVozavevProcessTest, TheReportAtExactlyThePathGivenIsMailed) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/q");
  dir.Write("q/quote.txt", "wrong file\n");
  dir.Write("r\xEF\xBF\xBD.txt", "wrong file\n");
  dir.Write("r.txt", "wrong file\n");
  const std::string record = dir.path() + "/record";
  const std::string names[] = {
      "q/q\"uote.txt", "it\"s here.txt", "\"quoted\".txt", "back\\slash \"and\" blank.txt",
      "r\xFF.txt",     "r\xE9.txt",      " lead.txt",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string report = dir.Write(name, "report " + name + "\n");
    const ProcessResult r = RunRecording({kToken, report}, record);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // The body as recorded: the text's UTF-8 form (the Latin-1 byte is U+FFFD in the text).
    EXPECT_EQ(RecordedBody(record), Utf16ToUtf8(Utf8ToUtf16("report " + name)) + "\r\n");
  }
  // An empty argument is no argument, wherever it stands.
  const std::string report = dir.Write("plain.txt", "plain\n");
  const ProcessResult r = RunRecording({"", kToken, "", report}, record);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(RecordedBody(record), "plain\r\n");
}

// A report handed over as a pipe has no size: it is read to its end. A FIFO nobody writes to
// is an empty report, not a hang.
TEST(DaVozavevProcessTest, PipesAreReadToTheirEnd) {
  TempDir dir;
  const std::string record = dir.path() + "/record";
  // bash -c SCRIPT BINARY: the script runs the binary ($0) with the pipe's /dev/fd path.
  std::filesystem::remove(record);
  std::vector<std::string> env = kEnv;
  env.push_back("DAVOZAVEV_RECORD=" + record);
  ProcessResult r = RunProcess(
      {"/bin/bash", "-c", std::string("exec \"$0\" ") + kToken + " <(printf 'report\\nline 2\\n')",
       BuildPaths::kRecordingProgram},
      env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(RecordedBody(record), "report\r\nline 2\r\n");

  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  r = RunRecording({kToken, fifo}, record);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(RecordedBody(record), "");
}

// The run's own report refused for itself (a 452 to its RCPT) is kept, and the reports kept
// before it still go out in the same run: one report never holds back the others. A failure
// of the connection would meet them too: they are then left for a later run.
TEST(DaVozavevMainTest, AReportRefusedForItselfDoesNotHoldBackTheKeptOnes) {
  for (const bool ofThisMail : {true, false}) {
    SCOPED_TRACE(ofThisMail ? "refused for itself" : "connection failed");
    TempDir dir;
    const std::string report = dir.Write("r.txt", "new report\n");
    const std::string state = dir.path() + "/state";
    const ScopedEnv stateHome("XDG_STATE_HOME", state.c_str());
    ASSERT_TRUE(TOutbox::OpenAt(state, true, nullptr)
                    ->Keep(
                        UnixTimeMs() - 60000,
                        [] {
                          TStrings lines;
                          lines.SetText(u"kept earlier");
                          return lines;
                        }(),
                        TMailSendResult{TMailSendOutcome::MayPass, u"E", u"m",
                                        u"<0123456789abcdef0123456789abcdef@rozivedu3.example>"}));
    static bool sOfThisMail;
    static std::vector<std::u16string> sSent;
    sOfThisMail = ofThisMail;
    sSent.clear();
    const TMailSendProc saved = GMailSend;
    GMailSend = [](const std::u16string&, const std::u16string&, const std::u16string&,
                   const std::u16string&, TDateTime, const std::u16string& msgId,
                   TStrings& lines) -> TMailSendResult {
      sSent.push_back(lines.GetTextStr());
      TMailSendResult r;
      // The run's own report (no Message-ID yet) is refused; the kept one goes out.
      if (msgId.empty()) {
        r.Outcome = TMailSendOutcome::MayPass;
        r.FailureClass = u"EIdSMTPReplyError";
        r.Failure = u"over quota";
        r.OfThisMail = sOfThisMail;
        return r;
      }
      TStrings taken;
      taken.TakeLines(lines);
      return r;
    };
    std::string token = kToken, path = report, prog = "report_tests";
    char* argv[] = {prog.data(), token.data(), path.data(), nullptr};
    const int rc = DaVozavevMain(3, argv);
    GMailSend = saved;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sSent, ofThisMail
                         ? (std::vector<std::u16string>{u"new report\r\n", u"kept earlier\r\n"})
                         : std::vector<std::u16string>{u"new report\r\n"});
    size_t items = 0;
    for (const auto& e : std::filesystem::directory_iterator(state + "/davozavev/outbox"))
      items += e.path().extension() == ".item" ? 1 : 0;
    EXPECT_EQ(items, ofThisMail ? 1u : 2u);
  }
}

// A failure that is not one of the system's exceptions still gets a box and exit code 1.
TEST(DaVozavevMainTest, ForeignExceptionGetsASensibleBox) {
  TempDir dir;
  const std::string report = dir.Write("r.txt", "x");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const TMailSendProc saved = GMailSend;
  GMailSend = [](const std::u16string&, const std::u16string&, const std::u16string&,
                 const std::u16string&, TDateTime, const std::u16string&,
                 TStrings&) -> TMailSendResult { throw std::runtime_error("boom"); };
  std::string token = kToken, path = report, prog = "report_tests";
  char* argv[] = {prog.data(), token.data(), path.data(), nullptr};
  testing::internal::CaptureStderr();
  const int rc = DaVozavevMain(3, argv);
  const std::string err = testing::internal::GetCapturedStderr();
  GMailSend = saved;
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(MaskAddress(err),
            "アプリケーションエラー\n"
            "std::runtime_error がモジュール report_tests の XXXXXXXXXXXXXXXX で発生しました。\n"
            "boom.\n");
}

}  // namespace
