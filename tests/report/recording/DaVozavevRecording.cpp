// Test-only build of the program: the real entry, with a MailSend that records the five values
// it is given (UTF-8, each followed by NUL) in the file named by DAVOZAVEV_RECORD.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/SysUtils.h"
#include "report/DaVozavev.h"

namespace {

void RecordMailSend(const std::u16string& FromName, const std::u16string& FromMailAddress,
                    const std::u16string& ToMailAddress, const std::u16string& SubjectText,
                    const std::u16string& BodyText) {
  const char* path = std::getenv("DAVOZAVEV_RECORD");
  if (!path) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto* value : {&FromName, &FromMailAddress, &ToMailAddress, &SubjectText, &BodyText})
    out << Utf16ToUtf8(*value) << '\0';
}

}  // namespace

int main(int argc, char** argv) {
  GMailSend = &RecordMailSend;
  return DaVozavevMain(argc, argv);
}
