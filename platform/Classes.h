// Runtime containers shared by every layer: string lists (report lines, message bodies, header
// lists, capability lines) and byte streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/SysUtils.h"

// Stream failures. The open failure carries "ファイル %s は開けません。 %s " (full path, then the
// system's text for the error).
DECLARE_EXCEPTION_CLASS(EStreamError, Exception);
DECLARE_EXCEPTION_CLASS(EFileStreamError, EStreamError);
DECLARE_EXCEPTION_CLASS(EFOpenError, EFileStreamError);
DECLARE_EXCEPTION_CLASS(EFCreateError, EFileStreamError);
DECLARE_EXCEPTION_CLASS(EReadError, EStreamError);
DECLARE_EXCEPTION_CLASS(EWriteError, EStreamError);

// Ordered list of UTF-16 lines. Lines never hold the break characters themselves.
class TStrings {
 public:
  TStrings() = default;
  TStrings(const TStrings&) = default;
  TStrings& operator=(const TStrings&) = default;
  virtual ~TStrings();

  int Count() const { return static_cast<int>(items_.size()); }
  const std::u16string& operator[](int index) const {
    return items_.at(static_cast<size_t>(index));
  }
  const std::u16string& Get(int index) const { return (*this)[index]; }
  virtual void Put(int index, std::u16string s);

  virtual int Add(std::u16string s);
  virtual void Insert(int index, std::u16string s);
  virtual void Delete(int index);
  virtual void Clear();
  void AddStrings(const TStrings& other);
  void Assign(const TStrings& other);
  // Index of the first line equal to s, ignoring the case of ASCII letters; -1 when none.
  int IndexOf(std::u16string_view s) const;

  // Every line followed by CR LF, the last one included; empty for an empty list.
  std::u16string GetTextStr() const;
  // Replaces the content with the lines of text: CR LF, a lone CR and a lone LF each end a
  // line; a break at the very end adds no empty line; NUL is an ordinary character.
  virtual void SetTextStr(std::u16string_view text);
  std::u16string Text() const { return GetTextStr(); }
  void SetText(std::u16string_view text) { SetTextStr(text); }

  // Bulk updates: change notifications are held back until the outermost EndUpdate.
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() {
    if (updateCount_ > 0) --updateCount_;
  }
  int UpdateCount() const { return updateCount_; }

  const std::vector<std::u16string>& Lines() const { return items_; }

 protected:
  std::vector<std::u16string> items_;
  int updateCount_ = 0;
};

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
  void Identity(FileIdentity& identity) const;

 private:
  std::u16string fileName_;
  int fd_ = -1;
};

// Encodings a text file can be read in.
enum class TTextEncoding { teANSI, teUTF8, teUnicode, teBigEndianUnicode };

// String list that loads text files: byte-order-mark detection (UTF-8 EF BB BF, UTF-16 LE FF FE,
// UTF-16 BE FE FF, in this order), otherwise the system's ANSI code page.
class TStringList : public TStrings {
 public:
  // Largest byte count that loading accepts: the size is a signed 32-bit count.
  static constexpr int64_t MaxLoadSize = 0x7FFFFFFF;

  // Opens the file for reading with others denied writing, reads it to its end, releases it,
  // and replaces the lines with its text. Raises EFOpenError when it cannot be opened, EReadError
  // when it is larger than MaxLoadSize or cannot be read, EEncodingError when its text cannot
  // be decoded. On failure the list keeps its lines.
  void LoadFromFile(const std::u16string& fileName);
  // The same for a file already open, read from its start. A regular file that changes while
  // it is read (size, times, or fewer bytes than its size) is read once more; if it changes
  // again, EReadError "ファイル %s は読み込み中に変更されました。" is raised. Pipes and
  // devices are read to their end.
  void LoadFromFileStream(TFileStream& stream);
  // The same for the rest of a stream, from its position on.
  void LoadFromStream(TStream& stream);
  // Decodes bytes (with their byte-order mark) and replaces the lines with the text.
  void LoadFromBytes(std::string_view bytes);
  // The encoding found by the last load.
  TTextEncoding Encoding() const { return encoding_; }

 private:
  TTextEncoding encoding_ = TTextEncoding::teANSI;
};
