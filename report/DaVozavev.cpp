// SPDX-License-Identifier: MIT
// Entry of the bug-report mailer (command line check, report loading and submission).
#include "report/DaVozavev.h"

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/SysUtils.h"
#include "desktop/ErrorBox.h"
#include "platform/CommandLine.h"
#include "platform/FileSystem.h"
#include "platform/PrivateDir.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "platform/TextFileLoad.h"
#include "report/BuildConfig.h"
#include "report/Outbox.h"
#include "report/Unit_Mail.h"
#include "smtp/IdTraceFile.h"
#include "tls/IdSSLOpenSSLHeaders.h"

TMailSendProc GMailSend = &MailSendReport;

namespace {

constexpr size_t kReportTextLimit = 1024;

void ShowExceptionBox(TIdTraceFile* trace, std::u16string_view className, const void* address,
                      std::u16string_view message) {
  if (trace) {
    std::u16string oneLine;
    for (const char16_t c : TrimRight(message))
      if (c != u'\r') oneLine += c == u'\n' ? std::u16string(u" / ") : std::u16string(1, c);
    trace->WriteLine(u"outcome: failed: " + std::u16string(className) + u": " + oneLine);
  }
  const ErrorBoxResult box = ShowErrorBox(
      kErrorBoxTitle, ExceptionReportText(className, ExtractFileName(GetModuleFileName()),
                                          ModuleRelativeAddress(address), message));
  // Written once the box has closed (or could not be shown), so that a transcript that ends
  // before this line tells of a process still waiting for its box.
  if (trace) {
    trace->WriteLine(u"error box: " + box.account);
    trace->WriteLine(u"exit code 1, after the error box");
  }
}

// Waits for the editor to finish writing the report. The TLS library is loaded meanwhile, on a
// thread of its own, since the submission would otherwise spend the first milliseconds after
// the wait on it. Loading stays inside the process (nothing reaches the network before the
// wait is over), and a failure is left where it was: the connection loads again and reports it.
void WaitForReport() {
  // Joined on every way out, so that the thread never outlives the wait.
  struct JoinOnExit {
    std::thread thread;
    ~JoinOnExit() {
      if (thread.joinable()) thread.join();
    }
  } preload;
  try {
    preload.thread = std::thread([] {
      try {
        LoadOpenSSLLibrary();
      } catch (...) {
      }
    });
  } catch (const std::exception&) {
    // No thread: the library is loaded when the connection needs it.
  }
  Sleep(kReportDelayMs);
}

// Sends the kept reports, each as its first attempt would have sent it, all but notNow.
void SendOutbox(TIdTraceFile* trace, const std::string& notNow = {}) {
  const std::unique_ptr<TOutbox> outbox = TOutbox::OpenForUser(false, trace);
  if (!outbox) return;
  outbox->SendAll(
      [](TDateTime date, const std::u16string& msgId, TStrings& lines) {
        return GMailSend(kSenderName, BuildConfig::Account, BuildConfig::SupportAddress,
                         kReportSubject, date, msgId, lines);
      },
      notNow);
}

// After the run's own report: keeps it when its failure may pass, then sends the kept ones,
// unless the connection itself failed (then it would fail for them too, and the run must stay
// short). A report refused for itself holds back none of the others; it is not tried again in
// this run. Nothing here may change the run's outcome.
void AfterSubmission(const TMailSendResult& result, int64_t firstAttemptMs, const TStrings& lines,
                     TIdTraceFile* trace) noexcept {
  try {
    switch (result.Outcome) {
      case TMailSendOutcome::MayPass: {
        std::string kept;
        if (const std::unique_ptr<TOutbox> outbox = TOutbox::OpenForUser(true, trace))
          outbox->Keep(firstAttemptMs, lines, result, &kept);
        if (!result.OfThisMail) return;
        SendOutbox(trace, kept);
        return;
      }
      case TMailSendOutcome::Permanent:
        if (trace)
          trace->WriteLine(u"outbox: report not kept, refused for good: " + result.FailureClass +
                           u": " + result.Failure);
        break;
      case TMailSendOutcome::Accepted:
        break;
    }
    SendOutbox(trace);
  } catch (const std::exception&) {
    // Out of memory on the way: the report stays where it is, or is not kept, as without the
    // outbox.
  }
}

void RunMainSequence(int argc, char** argv, TIdTraceFile* trace) {
  const std::vector<std::u16string> params = ParamsFromArgv(argc, argv);
  if (BuildConfig::Outbox && ParamCount(params) == 1 &&
      ParamStr(params, 1) == kOutboxEntryArgument) {
    if (trace) trace->WriteLine(u"started to send the kept reports");
    try {
      SendOutbox(trace);
    } catch (const std::exception&) {
      // Nothing to show: what could not be sent stays kept.
    }
    return;
  }
  if (ParamStr(params, 1) != kReportToken) {
    if (trace) trace->WriteLine(u"started without the report token: nothing to do");
    return;
  }
  const std::u16string FileName = ParamStr(params, 2);
  if (!FileExists(FileName)) {
    if (trace) trace->WriteLine(u"no report file at \"" + FileName + u"\": nothing to do");
    return;
  }
  WaitForReport();
  if (trace) {
    int error = 0;
    const int64_t size = FileSizeAt(FileName, error);
    trace->WriteLine(u"report \"" + FileName + u"\"" +
                     (size >= 0 ? u", " + IntToStr(size) + u" bytes" : std::u16string()));
  }
  const auto sl = std::make_unique<TStringList>();
  sl->LoadFromFile(FileName);
  // The report text is the loaded lines joined with CR LF, and the message body is that text
  // split again: the same lines, since no loaded line holds a break. So the lines themselves
  // go into the body, and the report is held once and never joined or split a second time.
  // The date is fixed here, and the Message-ID by this first attempt, so that a later attempt
  // from the outbox sends the same mail.
  const int64_t firstAttemptMs = UnixTimeMs();
  const TMailSendResult result =
      GMailSend(kSenderName, BuildConfig::Account, BuildConfig::SupportAddress, kReportSubject,
                BuildConfig::Outbox ? OutboxDate(firstAttemptMs) : 0, {}, *sl);
  if (BuildConfig::Outbox) AfterSubmission(result, firstAttemptMs, *sl, trace);
}

}  // namespace

std::u16string ExceptionReportText(std::u16string_view className, std::u16string_view moduleName,
                                   uintptr_t address, std::u16string_view message) {
  // Messages built from a template that ends in a blank (the cannot-open text) would otherwise
  // show the full stop after a stray space.
  const std::u16string_view body = message.substr(0, message.find_last_not_of(u' ') + 1);
  const bool addDot = !body.empty() && body.back() != u'.';
  std::u16string text = Format(
      u"%s がモジュール %s の %p で発生しました。\r\n%s%s\r\n",
      {className, moduleName, reinterpret_cast<const void*>(address), body, addDot ? u"." : u""});
  if (text.size() > kReportTextLimit) {
    text.resize(kReportTextLimit);
    // Never end on half of a surrogate pair.
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  }
  return text;
}

int DaVozavevMain(int argc, char** argv) {
  IgnoreBrokenPipe();
  RestoreDefaultChildSignal();
  // Only when the environment asks for it; it changes nothing else the program does.
  const std::unique_ptr<TIdTraceFile> trace = OpenTraceFile();
  if (trace) trace->WriteLine(u"DaVozavev started");
  try {
    RunMainSequence(argc, argv, trace.get());
    if (trace) trace->WriteLine(u"exit code 0");
    return 0;
  } catch (const Exception& e) {
    ShowExceptionBox(trace.get(), e.ClassName(), e.RaiseAddress(), e.Message());
  } catch (const std::bad_alloc&) {
    ShowExceptionBox(trace.get(), u"EOutOfMemory", nullptr, u"メモリが不足しています");
  } catch (const std::exception& e) {
    ShowExceptionBox(trace.get(), TypeDisplayName(typeid(e)), nullptr, Utf8ToUtf16(e.what()));
  } catch (...) {
    ShowExceptionBox(trace.get(), u"Exception", nullptr, u"不明な例外");
  }
  return 1;
}
