// Entry of the bug-report mailer (command line check, report loading and submission).
#include "report/DaVozavev.h"

#include <memory>
#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "BuildConfig.h"
#include "platform/Classes.h"
#include "platform/CommandLine.h"
#include "platform/FileSystem.h"
#include "platform/SysUtils.h"
#include "platform/System.h"
#include "report/Unit_Mail.h"

TMailSendProc GMailSend = &MailSend;

namespace {

constexpr size_t kReportTextLimit = 1024;

void ShowExceptionBox(std::u16string_view className, const void* address,
                      std::u16string_view message) {
  ShowErrorBox(kErrorBoxTitle, ExceptionReportText(className, ExtractFileName(GetModuleFileName()),
                                                   ModuleRelativeAddress(address), message));
}

void RunMainSequence(int argc, char** argv) {
  const std::vector<std::u16string> params = ParamsFromArgv(argc, argv);
  if (ParamStr(params, 1) != kReportToken) return;
  const std::u16string FileName = ParamStr(params, 2);
  if (!FileExists(FileName)) return;
  Sleep(kReportDelayMs);
  const auto sl = std::make_unique<TStringList>();
  sl->LoadFromFile(FileName);
  // The joined text takes the list's storage: the lines are needed no more, and the report is
  // then held once, not twice.
  std::u16string text = sl->ExtractText();
  GMailSend(kSenderName, DAVOZAVEV_ACCOUNT, DAVOZAVEV_SUPPORT_ADDRESS, kReportSubject,
            std::move(text));
}

}  // namespace

std::u16string ExceptionReportText(std::u16string_view className, std::u16string_view moduleName,
                                   uintptr_t address, std::u16string_view message) {
  const bool addDot = !message.empty() && message.back() != u'.';
  std::u16string text = Format(u"%s がモジュール %s の %p で発生しました。\r\n%s%s\r\n",
                               {className, moduleName, reinterpret_cast<const void*>(address),
                                message, addDot ? u"." : u""});
  if (text.size() > kReportTextLimit) {
    text.resize(kReportTextLimit);
    // Never end on half of a surrogate pair.
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  }
  return text;
}

int DaVozavevMain(int argc, char** argv) {
  IgnoreBrokenPipe();
  try {
    RunMainSequence(argc, argv);
    return 0;
  } catch (const Exception& e) {
    ShowExceptionBox(e.ClassName(), e.RaiseAddress(), e.Message());
  } catch (const std::bad_alloc&) {
    ShowExceptionBox(u"EOutOfMemory", nullptr, u"メモリが不足しています");
  } catch (const std::exception& e) {
    ShowExceptionBox(TypeDisplayName(typeid(e)), nullptr, Utf8ToUtf16(e.what()));
  } catch (...) {
    ShowExceptionBox(u"Exception", nullptr, u"不明な例外");
  }
  return 1;
}
