// SPDX-License-Identifier: MIT
// Test-only build of the program: the real entry, with a MailSend that records the five values
// it is given (UTF-8, each followed by NUL) in the file named by DAVOZAVEV_RECORD. With
// DAVOZAVEV_BUILD_BODY set instead, it hands the text to a message body the way MailSend does
// and records nothing, so that a run shows the program's memory up to the built message
// without a server.
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "base/SysUtils.h"
#include "mail/IdMessage.h"
#include "report/DaVozavev.h"

namespace {

TMailSendResult RecordMailSend(const std::u16string& FromName,
                               const std::u16string& FromMailAddress,
                               const std::u16string& ToMailAddress,
                               const std::u16string& SubjectText, TDateTime, const std::u16string&,
                               TStrings& BodyLines) {
  if (std::getenv("DAVOZAVEV_BUILD_BODY")) {
    const auto Msg = MakeComponent<TIdMessage>();
    Msg->SetSubject(SubjectText);
    Msg->Body().TakeLines(BodyLines);
    return {};
  }
  const char* path = std::getenv("DAVOZAVEV_RECORD");
  if (!path) return {};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::u16string body = BodyLines.GetTextStr();
  for (const auto* value : {&FromName, &FromMailAddress, &ToMailAddress, &SubjectText, &body})
    out << Utf16ToUtf8(*value) << '\0';
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  GMailSend = &RecordMailSend;
  return DaVozavevMain(argc, argv);
}
