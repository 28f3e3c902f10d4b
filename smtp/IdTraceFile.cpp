// SPDX-License-Identifier: MIT
#include "smtp/IdTraceFile.h"

#include "base/SysUtils.h"
#include "platform/DateUtils.h"
#include "platform/FileSystem.h"

namespace {

std::u16string TwoDigits(int v) {
  return std::u16string{static_cast<char16_t>(u'0' + v / 10 % 10),
                        static_cast<char16_t>(u'0' + v % 10)};
}

std::u16string TimeStamp() {
  const TDateTimeParts t = DecodeDateTime(Now());
  const int32_t offset = LocalUtcOffsetSeconds();
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  return Format(u"%.4d-%s-%s %s:%s:%s.%.3d %s%s:%s",
                {t.Year, TwoDigits(t.Month), TwoDigits(t.Day), TwoDigits(t.Hour),
                 TwoDigits(t.Minute), TwoDigits(t.Second), t.Millisecond, offset < 0 ? u"-" : u"+",
                 TwoDigits(minutes / 60), TwoDigits(minutes % 60)});
}

}  // namespace

std::unique_ptr<TIdTraceFile> TIdTraceFile::Open(const std::u16string& AFileName) {
  if (AFileName.empty()) return nullptr;
  int error = 0;
  const int fd = OpenFileForNonBlockingAppend(AFileName, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TIdTraceFile>(new TIdTraceFile(fd));
}

TIdTraceFile::~TIdTraceFile() {
  if (FHandle < 0) return;
  if (FDropped > 0) {
    try {
      WriteLine(u"trace: " + IntToStr(FDropped) +
                u" lines dropped (the file did not take them at once)");
    } catch (...) {
    }
  }
  FileClose(FHandle);
}

void TIdTraceFile::AddSecret(std::u16string_view ASecret) noexcept {
  try {
    FRedactor.AddSecret(ASecret);
  } catch (...) {
    // Out of memory: nothing can be written safely any more.
    FileClose(FHandle);
    FHandle = -1;
  }
}

void TIdTraceFile::AddPayload(std::u16string_view APayload) noexcept {
  try {
    FRedactor.AddPayload(APayload);
  } catch (...) {
    FileClose(FHandle);
    FHandle = -1;
  }
}

void TIdTraceFile::AddAccount(std::u16string_view AUsername,
                              std::u16string_view APassword) noexcept {
  try {
    FRedactor.AddAccount(AUsername, APassword);
  } catch (...) {
    FileClose(FHandle);
    FHandle = -1;
  }
}

void TIdTraceFile::WriteLine(std::u16string_view AText, size_t AMaxChars) noexcept {
  if (FHandle < 0) return;
  try {
    // One write per line, so that lines of two writers appending to the same file stay whole.
    std::string line = Utf16ToUtf8(TimeStamp() + u" " + FRedactor.Redact(AText, AMaxChars)) + "\n";
    if (FLineOpen) line.insert(0, 1, '\n');
    // Never a wait: a reader that does not keep up loses lines, the run goes on.
    int error = 0;
    const int64_t written =
        FileWriteOnce(FHandle, line.data(), static_cast<int64_t>(line.size()), error);
    if (written == static_cast<int64_t>(line.size())) {
      FLineOpen = false;
      return;
    }
    ++FDropped;
    if (written > 0) FLineOpen = true;
  } catch (...) {
    // Out of memory while tracing: the line is lost, the run goes on.
    ++FDropped;
  }
}
