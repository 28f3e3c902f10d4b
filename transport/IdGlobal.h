// SPDX-License-Identifier: MIT
// Types, constants and the wire text encodings shared by the whole mail library. Text lives in
// UTF-16 strings; every conversion to or from the bytes of the wire goes through an encoding
// object reached by IIdTextEncoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A growable 0-based byte array.
using TIdBytes = std::vector<uint8_t>;
// A 0-based array of UTF-16 code units.
using TIdWideChars = std::vector<char16_t>;

// Time-outs are signed milliseconds: -1 stands for the configured value and -2 for no limit.
constexpr int32_t IdTimeoutDefault = -1;
constexpr int32_t IdTimeoutInfinite = -2;

inline constexpr char16_t CR = u'\r';
inline constexpr char16_t LF = u'\n';
inline constexpr char16_t EOL[] = u"\r\n";

// Milliseconds of a monotonic clock, for measuring waits.
uint64_t Ticks64();
// Milliseconds since AStartTicks (a value of Ticks64).
uint64_t GetElapsedTicks(uint64_t AStartTicks);

// Base of the text encodings. Counts and indexes are 32-bit like the wire code expects; string
// positions are 1-based, array positions 0-based. Every form rests on the seven virtual
// operations below; conversions never raise, only the index and count checks of the forms do
// (with the runtime's general Exception).
class TIdTextEncodingBase {
 public:
  virtual ~TIdTextEncodingBase();

  virtual int32_t GetByteCount(const char16_t* AChars, int32_t ACharCount) = 0;
  virtual int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                           int32_t AByteCount) = 0;
  virtual int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) = 0;
  virtual int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                           int32_t ACharCount) = 0;
  virtual int32_t GetMaxByteCount(int32_t ACharCount) = 0;
  virtual int32_t GetMaxCharCount(int32_t AByteCount) = 0;
  // The byte-order mark of the encoding; no conversion writes it.
  virtual TIdBytes GetPreamble();

  bool IsSingleByte() const { return FIsSingleByte; }
  bool GetIsSingleByte() const { return FIsSingleByte; }
  int32_t MaxCharSize() const { return FMaxCharSize; }

  int32_t GetByteCount(const TIdWideChars& AChars);
  int32_t GetByteCount(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount);
  int32_t GetByteCount(std::u16string_view AChars);
  // ACharIndex is 1-based.
  int32_t GetByteCount(std::u16string_view AChars, int32_t ACharIndex, int32_t ACharCount);

  TIdBytes GetBytes(const TIdWideChars& AChars);
  TIdBytes GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount);
  TIdBytes GetBytes(std::u16string_view AChars);
  TIdBytes GetBytes(std::u16string_view AChars, int32_t ACharIndex, int32_t ACharCount);
  TIdBytes GetBytes(const char16_t* AChars, int32_t ACharCount);
  // Into VBytes at AByteIndex (which must leave room); returns the number of bytes written.
  int32_t GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount,
                   TIdBytes& VBytes, int32_t AByteIndex);
  int32_t GetBytes(std::u16string_view AChars, int32_t ACharIndex, int32_t ACharCount,
                   TIdBytes& VBytes, int32_t AByteIndex);
  int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, TIdBytes& VBytes,
                   int32_t AByteIndex);

  int32_t GetCharCount(const TIdBytes& ABytes);
  int32_t GetCharCount(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount);

  TIdWideChars GetChars(const TIdBytes& ABytes);
  TIdWideChars GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount);
  TIdWideChars GetChars(const uint8_t* ABytes, int32_t AByteCount);
  // Into VChars at ACharIndex (which must leave room); returns the number of characters written.
  int32_t GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount,
                   TIdWideChars& VChars, int32_t ACharIndex);
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChars& VChars,
                   int32_t ACharIndex);

  std::u16string GetString(const TIdBytes& ABytes);
  std::u16string GetString(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount);
  std::u16string GetString(const uint8_t* ABytes, int32_t AByteCount);

 protected:
  bool FIsSingleByte = false;
  int32_t FMaxCharSize = 0;
};

// Reference-counted handle of an encoding; empty means "none" (the caller's default applies).
using IIdTextEncoding = std::shared_ptr<TIdTextEncodingBase>;

// Below 0x80 the byte itself, else "?" / U+FFFD.
class TIdASCIIEncoding : public TIdTextEncodingBase {
 public:
  TIdASCIIEncoding();
  int32_t GetByteCount(const char16_t* AChars, int32_t ACharCount) override;
  int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                   int32_t AByteCount) override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                   int32_t ACharCount) override;
  int32_t GetMaxByteCount(int32_t ACharCount) override;
  int32_t GetMaxCharCount(int32_t AByteCount) override;
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;
};

// One byte per character: U+0000..U+00FF and back; "?" above.
class TId8BitEncoding : public TIdTextEncodingBase {
 public:
  TId8BitEncoding();
  int32_t GetByteCount(const char16_t* AChars, int32_t ACharCount) override;
  int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                   int32_t AByteCount) override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                   int32_t ACharCount) override;
  int32_t GetMaxByteCount(int32_t ACharCount) override;
  int32_t GetMaxCharCount(int32_t AByteCount) override;
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;
};

// A Windows code page through the system's conversions (iconv). Raises EIdException
// "コードページが無効です (%d)" for a page the system does not know.
class TIdMBCSEncoding : public TIdTextEncodingBase {
 public:
  explicit TIdMBCSEncoding(uint32_t ACodePage = 0, uint32_t AMBToWCharFlags = 0,
                           uint32_t AWCharToMBFlags = 0);
  int32_t GetByteCount(const char16_t* AChars, int32_t ACharCount) override;
  int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                   int32_t AByteCount) override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                   int32_t ACharCount) override;
  int32_t GetMaxByteCount(int32_t ACharCount) override;
  int32_t GetMaxCharCount(int32_t AByteCount) override;
  TIdBytes GetPreamble() override;
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;

  // The page the system uses (page 0 becomes the ANSI page).
  uint32_t CodePage() const { return FCodePage; }

 protected:
  uint32_t FCodePage = 0;
  uint32_t FMBToWCharFlags = 0;
  uint32_t FWCharToMBFlags = 0;
};

// UTF-8 without a system call: invalid input reads as one U+FFFD per maximal invalid subpart,
// an unpaired surrogate writes EF BF BD.
class TIdUTF8Encoding : public TIdMBCSEncoding {
 public:
  TIdUTF8Encoding();
  int32_t GetByteCount(const char16_t* AChars, int32_t ACharCount) override;
  int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                   int32_t AByteCount) override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                   int32_t ACharCount) override;
  int32_t GetMaxByteCount(int32_t ACharCount) override;
  int32_t GetMaxCharCount(int32_t AByteCount) override;
  // GetBytes with every LF written as CR LF: the text of lines held with LF ends converted to
  // the joined text's bytes in one pass. As many bytes as fit in AByteCount.
  int32_t GetBytesLFAsCRLF(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                           int32_t AByteCount);
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;
};

class TIdUTF7Encoding : public TIdMBCSEncoding {
 public:
  TIdUTF7Encoding();
};

class TIdUTF16LittleEndianEncoding : public TIdTextEncodingBase {
 public:
  TIdUTF16LittleEndianEncoding();
  int32_t GetByteCount(const char16_t* AChars, int32_t ACharCount) override;
  int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                   int32_t AByteCount) override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                   int32_t ACharCount) override;
  int32_t GetMaxByteCount(int32_t ACharCount) override;
  int32_t GetMaxCharCount(int32_t AByteCount) override;
  TIdBytes GetPreamble() override;
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;

 protected:
  bool FBigEndian = false;
};

class TIdUTF16BigEndianEncoding : public TIdUTF16LittleEndianEncoding {
 public:
  TIdUTF16BigEndianEncoding();
  TIdBytes GetPreamble() override;
};

enum IdTextEncodingType : int {
  encIdDefault = 0,
  encOSDefault = 1,
  enc8Bit = 2,
  encASCII = 3,
  encUTF16BE = 4,
  encUTF16LE = 5,
  encUTF7 = 6,
  encUTF8 = 7
};

// The library-wide default; encASCII unless changed (encIdDefault also counts as ASCII).
extern IdTextEncodingType GIdDefaultTextEncoding;

// The shared instances, created on first request.
IIdTextEncoding IdTextEncoding_Default();
IIdTextEncoding IdTextEncoding_OSDefault();
IIdTextEncoding IdTextEncoding_8Bit();
IIdTextEncoding IdTextEncoding_ASCII();
IIdTextEncoding IdTextEncoding_UTF16BE();
IIdTextEncoding IdTextEncoding_UTF16LE();
IIdTextEncoding IdTextEncoding_UTF7();
IIdTextEncoding IdTextEncoding_UTF8();

IIdTextEncoding IdTextEncoding(IdTextEncodingType AType);
// The shared instance for 1200, 1201, 20127, 65000 and 65001; a new TIdMBCSEncoding for any
// other page (raises for one the system does not know).
IIdTextEncoding IdTextEncoding(uint16_t ACodepage);

// Puts IdTextEncoding(ADefEncoding) into VEncoding when it holds none.
void EnsureEncoding(IIdTextEncoding& VEncoding, IdTextEncodingType ADefEncoding = encIdDefault);
// AEncoding if set, else ADefEncoding if set, else IdTextEncoding(ADefEncodingType).
IIdTextEncoding iif(const IIdTextEncoding& AEncoding, const IIdTextEncoding& ADefEncoding,
                    IdTextEncodingType ADefEncodingType = encIdDefault);

// String to bytes with the encoding (the library default when none); no preamble. AIndex is
// 1-based; a negative ALength means to the end.
TIdBytes ToBytes(std::u16string_view AValue, IIdTextEncoding ADestEncoding = {});
TIdBytes ToBytes(std::u16string_view AValue, int32_t ALength, int32_t AIndex = 1,
                 IIdTextEncoding ADestEncoding = {});
TIdBytes ToBytes(char16_t AValue, IIdTextEncoding ADestEncoding = {});

// Bytes to string with the encoding (the library default when none). AStartIndex is 0-based;
// a negative ALength means to the end.
std::u16string BytesToString(const TIdBytes& AValue, IIdTextEncoding AByteEncoding = {});
std::u16string BytesToString(const TIdBytes& AValue, int32_t AStartIndex, int32_t ALength = -1,
                             IIdTextEncoding AByteEncoding = {});
// The same with the 8-bit encoding.
std::u16string BytesToStringRaw(const TIdBytes& AValue);
std::u16string BytesToStringRaw(const TIdBytes& AValue, int32_t AStartIndex, int32_t ALength = -1);
