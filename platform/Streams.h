// SPDX-License-Identifier: MIT
// Byte streams: over memory and over open files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/SysUtils.h"
#include "platform/FileSystem.h"

// Stream failures. The open failure carries "ファイル %s は開けません。 %s " (full path, then the
// system's text for the error).
DECLARE_EXCEPTION_CLASS(EStreamError, Exception);
DECLARE_EXCEPTION_CLASS(EFileStreamError, EStreamError);
DECLARE_EXCEPTION_CLASS(EFOpenError, EFileStreamError);
DECLARE_EXCEPTION_CLASS(EFCreateError, EFileStreamError);
DECLARE_EXCEPTION_CLASS(EReadError, EStreamError);
DECLARE_EXCEPTION_CLASS(EWriteError, EStreamError);

// Sequential byte stream with a position.
class TStream {
 public:
  virtual ~TStream();
  // Reads up to count bytes; returns the number read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes; returns the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t pos) = 0;
};

// Stream over an owned byte vector.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  int64_t Position() const override { return pos_; }
  void SetPosition(int64_t pos) override { pos_ = pos < 0 ? 0 : pos; }
  const std::vector<uint8_t>& Data() const { return data_; }
  void Clear() {
    data_.clear();
    pos_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// File open modes: one access value combined with one sharing value, or fmCreate.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFF00;

// Stream over an open file. Opening for reading with fmShareDenyWrite or fmShareExclusive keeps
// others from writing the file while the stream is open, as far as the system allows (see
// OpenFileDenyWrite); the other modes open the file without sharing rules.
class TFileStream : public TStream {
 public:
  // Raises EFOpenError (EFCreateError for fmCreate) with the full path and the system's text.
  TFileStream(const std::u16string& fileName, uint16_t mode);
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  ~TFileStream() override;

  // Raise EReadError / EWriteError when the system reports a failure.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Size() const override;
  int64_t Position() const override;
  void SetPosition(int64_t pos) override;
  const std::u16string& FileName() const { return fileName_; }
  // The file's identity now (kind, size, times); raises EReadError when it cannot be taken.
  virtual void Identity(FileIdentity& identity) const;

 private:
  std::u16string fileName_;
  int fd_ = -1;
};
