// SPDX-License-Identifier: MIT
// Byte streams over memory and over files.
#include "platform/Streams.h"

#include <algorithm>
#include <cstring>

#include "base/SysUtils.h"
#include "platform/FileSystem.h"
#include "platform/System.h"

TStream::~TStream() = default;

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t avail = Size() - pos_;
  // SetPosition allows any non-negative position. At or past the end, avail is zero or negative,
  // so 0 is returned and the position stays. A negative count also gives 0.
  const int64_t n = std::max<int64_t>(0, std::min(count, avail));
  if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const auto end = static_cast<size_t>(pos_ + count);
  // Writing past the end grows the vector first, and the gap is filled with zero bytes. Writing 2
  // bytes at position 10 of a 4-byte stream leaves 12 bytes, with bytes 4 to 9 zero.
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

TFileStream::TFileStream(const std::u16string& fileName, uint16_t mode) : fileName_(fileName) {
  int error = 0;
  // fmCreate is tested as a whole value first. Split into bits, 0xFF00 gives access 0 and sharing
  // 0, which would read as fmOpenRead without sharing rules.
  if (mode == fmCreate) {
    fd_ = CreateFileForWrite(fileName, error);
    if (fd_ < 0)
      throw EFCreateError(Format(u"ファイル %s を作成できません。 %s ",
                                 {ExpandFileName(fileName), SysErrorMessage(error)}));
    return;
  }
  const int access = mode & 0x3;
  const int share = mode & 0xF0;
  // Only reading with deny-write or exclusive sharing goes through OpenFileDenyWrite. For example,
  // fmOpenReadWrite | fmShareExclusive opens through OpenFileAccess.
  if (access == fmOpenRead && (share == fmShareDenyWrite || share == fmShareExclusive))
    fd_ = OpenFileDenyWrite(fileName, error);
  else
    fd_ = OpenFileAccess(fileName, access, error);
  if (fd_ < 0)
    throw EFOpenError(Format(u"ファイル %s は開けません。 %s ",
                             {ExpandFileName(fileName), SysErrorMessage(error)}));
}

// fd_ is valid here, because the constructor throws whenever the open fails.
TFileStream::~TFileStream() { FileClose(fd_); }

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int error = 0;
  const int64_t n = FileReadAll(fd_, buffer, count, error);
  if (n < 0) throw EReadError(Format(u"ストリームの読み込みエラー: %s", {SysErrorMessage(error)}));
  return n;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int error = 0;
  const int64_t n = FileWriteAll(fd_, buffer, count, error);
  if (n < 0) throw EWriteError(Format(u"ストリームの書き込みエラー: %s", {SysErrorMessage(error)}));
  return n;
}

int64_t TFileStream::Size() const {
  int error = 0;
  const int64_t n = FileSizeOf(fd_, error);
  if (n < 0) throw EReadError(Format(u"ストリームの読み込みエラー: %s", {SysErrorMessage(error)}));
  return n;
}

void TFileStream::Identity(FileIdentity& identity) const {
  int error = 0;
  if (!FileIdentityOf(fd_, identity, error))
    throw EReadError(Format(u"ストリームの読み込みエラー: %s", {SysErrorMessage(error)}));
}

int64_t TFileStream::Position() const {
  int error = 0;
  // A seek by 0 from the current place (whence 1) reports the offset. A failure reads as 0 rather
  // than throwing.
  const int64_t n = FileSeekTo(fd_, 0, 1, error);
  return n < 0 ? 0 : n;
}

void TFileStream::SetPosition(int64_t pos) {
  int error = 0;
  // A negative position is clamped to 0, and a failed seek is not reported.
  FileSeekTo(fd_, pos < 0 ? 0 : pos, 0, error);
}
