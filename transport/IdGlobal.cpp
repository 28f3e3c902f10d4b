// SPDX-License-Identifier: MIT
// Wire text encodings, their shared instances and the string/byte conversions.
#include "transport/IdGlobal.h"

#include <chrono>
#include <cstring>

#include "base/SysUtils.h"
#include "base/TextKernels.h"
#include "platform/CodePages.h"
#include "transport/IdException.h"

// Reads the steady clock in milliseconds. That clock never goes backwards, so differences between
// two readings are usable as elapsed time, but the absolute value has no meaning outside this
// process.
uint64_t Ticks64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Gives the milliseconds since AStartTicks. A start that lies after the current reading yields 0
// instead of a wrapped unsigned difference. For example, a start of 5000 read at 4990 gives 0, not
// a value near 2^64.
uint64_t GetElapsedTicks(uint64_t AStartTicks) {
  const uint64_t now = Ticks64();
  return now >= AStartTicks ? now - AStartTicks : 0;
}

namespace {

// Both raisers are [[noreturn]], so the checks below need no else branch after calling them.
[[noreturn]] void RaiseIndex(int32_t index) {
  throw Exception(Format(RSCharIndexOutOfBounds, {index}));
}
[[noreturn]] void RaiseCount(int32_t count) {
  throw Exception(Format(RSInvalidCharCount, {count}));
}

// Index and count of a part of a sequence of the given length; lowest is 0 for arrays and 1
// for strings.
void CheckPart(int64_t length, int32_t index, int32_t count, int32_t lowest) {
  // An index past the end is not caught here. It surfaces as a count error on the next line. For
  // example, a length-3 array with index 4 and count 0 gives 4 - 0 + 0 > 3.
  if (index < lowest) RaiseIndex(index);
  // The sum is taken in 64 bits so that a large index plus a large count cannot overflow. For
  // example, a 5-character string with index 2 (1-based) and count 4 gives 2 - 1 + 4 = 5, which
  // passes, while count 5 gives 6 and raises.
  if (count < 0 || static_cast<int64_t>(index) - lowest + count > length) RaiseCount(count);
}

template <class V>
void CheckTarget(const V& target, int32_t index, int64_t needed) {
  // AIndex may equal the target's size, so an empty write at the very end is accepted. Any
  // position beyond the size raises.
  if (index < 0 || static_cast<size_t>(index) > target.size()) {
    throw Exception(Format(RSInvalidDestinationIndex, {index}));
  }
  // Checks the room left after AIndex. For example, a target of size 10, index 8 and 3 needed
  // leaves 2 < 3, so it raises. Nothing is resized; the caller must size the target first.
  if (static_cast<int64_t>(target.size()) - index < needed) {
    throw Exception(RSInvalidDestinationArray);
  }
}

// Narrows container sizes to the int32 counts the encoding interface uses.
int32_t Len(size_t n) { return static_cast<int32_t>(n); }

}  // namespace

TIdTextEncodingBase::~TIdTextEncodingBase() = default;

// The base writes no preamble. Only the classes that override this report a byte order mark.
TIdBytes TIdTextEncodingBase::GetPreamble() { return {}; }

int32_t TIdTextEncodingBase::GetByteCount(const TIdWideChars& AChars) {
  // An empty vector returns 0 before its data pointer reaches a derived class, so overrides never
  // see a zero or null input from this path.
  return AChars.empty() ? 0 : GetByteCount(AChars.data(), Len(AChars.size()));
}

int32_t TIdTextEncodingBase::GetByteCount(const TIdWideChars& AChars, int32_t ACharIndex,
                                          int32_t ACharCount) {
  CheckPart(static_cast<int64_t>(AChars.size()), ACharIndex, ACharCount, 0);
  // Array overloads count from 0 and string_view overloads from 1, so the pointer is offset by
  // ACharIndex here and by ACharIndex - 1 in the string versions.
  return ACharCount == 0 ? 0 : GetByteCount(AChars.data() + ACharIndex, ACharCount);
}

int32_t TIdTextEncodingBase::GetByteCount(std::u16string_view AChars) {
  return AChars.empty() ? 0 : GetByteCount(AChars.data(), Len(AChars.size()));
}

int32_t TIdTextEncodingBase::GetByteCount(std::u16string_view AChars, int32_t ACharIndex,
                                          int32_t ACharCount) {
  CheckPart(static_cast<int64_t>(AChars.size()), ACharIndex, ACharCount, 1);
  // With 1-based indexing, index 1 with count 3 measures the first three characters.
  return ACharCount == 0 ? 0 : GetByteCount(AChars.data() + ACharIndex - 1, ACharCount);
}

// The checks run in order: a negative count raises, zero returns empty even for a null pointer,
// and only then does a null pointer raise. The result is sized by GetByteCount and filled in a
// second pass, so an encoding whose count and fill disagree changes the outcome.
TIdBytes TIdTextEncodingBase::GetBytes(const char16_t* AChars, int32_t ACharCount) {
  if (ACharCount < 0) RaiseCount(ACharCount);
  if (ACharCount == 0) return {};
  if (AChars == nullptr) throw Exception(RSInvalidSourceArray);
  TIdBytes result(static_cast<size_t>(GetByteCount(AChars, ACharCount)));
  if (!result.empty()) GetBytes(AChars, ACharCount, result.data(), Len(result.size()));
  return result;
}

// An empty vector reaches the pointer overload with count 0 and returns empty before its possibly
// null data pointer is tested.
TIdBytes TIdTextEncodingBase::GetBytes(const TIdWideChars& AChars) {
  return GetBytes(AChars.data(), Len(AChars.size()));
}

TIdBytes TIdTextEncodingBase::GetBytes(const TIdWideChars& AChars, int32_t ACharIndex,
                                       int32_t ACharCount) {
  CheckPart(static_cast<int64_t>(AChars.size()), ACharIndex, ACharCount, 0);
  return ACharCount == 0 ? TIdBytes{} : GetBytes(AChars.data() + ACharIndex, ACharCount);
}

TIdBytes TIdTextEncodingBase::GetBytes(std::u16string_view AChars) {
  return GetBytes(AChars.data(), Len(AChars.size()));
}

TIdBytes TIdTextEncodingBase::GetBytes(std::u16string_view AChars, int32_t ACharIndex,
                                       int32_t ACharCount) {
  CheckPart(static_cast<int64_t>(AChars.size()), ACharIndex, ACharCount, 1);
  return ACharCount == 0 ? TIdBytes{} : GetBytes(AChars.data() + ACharIndex - 1, ACharCount);
}

// Writes into the caller's VBytes at AByteIndex and returns the bytes written. The needed size is
// measured first so CheckTarget can reject a short array. CheckTarget runs even when nothing is
// needed, so a bad index still raises for empty input.
int32_t TIdTextEncodingBase::GetBytes(const char16_t* AChars, int32_t ACharCount, TIdBytes& VBytes,
                                      int32_t AByteIndex) {
  if (ACharCount < 0) RaiseCount(ACharCount);
  if (AChars == nullptr && ACharCount != 0) throw Exception(RSInvalidSourceArray);
  const int32_t needed = ACharCount == 0 ? 0 : GetByteCount(AChars, ACharCount);
  CheckTarget(VBytes, AByteIndex, needed);
  if (needed == 0) return 0;
  return GetBytes(AChars, ACharCount, VBytes.data() + AByteIndex, needed);
}

int32_t TIdTextEncodingBase::GetBytes(const TIdWideChars& AChars, int32_t ACharIndex,
                                      int32_t ACharCount, TIdBytes& VBytes, int32_t AByteIndex) {
  CheckPart(static_cast<int64_t>(AChars.size()), ACharIndex, ACharCount, 0);
  // Range checking happens here, then the pointer overload repeats the count and null checks
  // before writing.
  return GetBytes(AChars.data() + ACharIndex, ACharCount, VBytes, AByteIndex);
}

int32_t TIdTextEncodingBase::GetBytes(std::u16string_view AChars, int32_t ACharIndex,
                                      int32_t ACharCount, TIdBytes& VBytes, int32_t AByteIndex) {
  CheckPart(static_cast<int64_t>(AChars.size()), ACharIndex, ACharCount, 1);
  return GetBytes(AChars.data() + ACharIndex - 1, ACharCount, VBytes, AByteIndex);
}

// The decoding side mirrors the encoding overloads above: arrays are 0-based, an empty input
// short-circuits, and sizes come from the derived GetCharCount.
int32_t TIdTextEncodingBase::GetCharCount(const TIdBytes& ABytes) {
  return ABytes.empty() ? 0 : GetCharCount(ABytes.data(), Len(ABytes.size()));
}

int32_t TIdTextEncodingBase::GetCharCount(const TIdBytes& ABytes, int32_t AByteIndex,
                                          int32_t AByteCount) {
  CheckPart(static_cast<int64_t>(ABytes.size()), AByteIndex, AByteCount, 0);
  return AByteCount == 0 ? 0 : GetCharCount(ABytes.data() + AByteIndex, AByteCount);
}

// Follows the same order as the encoding counterpart: a negative count raises, zero returns empty,
// a null pointer raises, then the result is measured and filled.
TIdWideChars TIdTextEncodingBase::GetChars(const uint8_t* ABytes, int32_t AByteCount) {
  if (AByteCount < 0) RaiseCount(AByteCount);
  if (AByteCount == 0) return {};
  if (ABytes == nullptr) throw Exception(RSInvalidSourceArray);
  TIdWideChars result(static_cast<size_t>(GetCharCount(ABytes, AByteCount)));
  if (!result.empty()) GetChars(ABytes, AByteCount, result.data(), Len(result.size()));
  return result;
}

TIdWideChars TIdTextEncodingBase::GetChars(const TIdBytes& ABytes) {
  return GetChars(ABytes.data(), Len(ABytes.size()));
}

TIdWideChars TIdTextEncodingBase::GetChars(const TIdBytes& ABytes, int32_t AByteIndex,
                                           int32_t AByteCount) {
  CheckPart(static_cast<int64_t>(ABytes.size()), AByteIndex, AByteCount, 0);
  return AByteCount == 0 ? TIdWideChars{} : GetChars(ABytes.data() + AByteIndex, AByteCount);
}

// Decodes into VChars at ACharIndex and returns the characters written. The destination must
// already have room for GetCharCount characters from that index.
int32_t TIdTextEncodingBase::GetChars(const uint8_t* ABytes, int32_t AByteCount,
                                      TIdWideChars& VChars, int32_t ACharIndex) {
  if (AByteCount < 0) RaiseCount(AByteCount);
  if (ABytes == nullptr && AByteCount != 0) throw Exception(RSInvalidSourceArray);
  const int32_t needed = AByteCount == 0 ? 0 : GetCharCount(ABytes, AByteCount);
  CheckTarget(VChars, ACharIndex, needed);
  if (needed == 0) return 0;
  return GetChars(ABytes, AByteCount, VChars.data() + ACharIndex, needed);
}

int32_t TIdTextEncodingBase::GetChars(const TIdBytes& ABytes, int32_t AByteIndex,
                                      int32_t AByteCount, TIdWideChars& VChars,
                                      int32_t ACharIndex) {
  CheckPart(static_cast<int64_t>(ABytes.size()), AByteIndex, AByteCount, 0);
  return GetChars(ABytes.data() + AByteIndex, AByteCount, VChars, ACharIndex);
}

// Decodes straight into the string's own buffer through its writable data pointer, avoiding an
// intermediate character vector.
std::u16string TIdTextEncodingBase::GetString(const uint8_t* ABytes, int32_t AByteCount) {
  if (AByteCount < 0) RaiseCount(AByteCount);
  if (AByteCount == 0) return {};
  if (ABytes == nullptr) throw Exception(RSInvalidSourceArray);
  std::u16string result(static_cast<size_t>(GetCharCount(ABytes, AByteCount)), u'\0');
  if (!result.empty()) GetChars(ABytes, AByteCount, result.data(), Len(result.size()));
  return result;
}

std::u16string TIdTextEncodingBase::GetString(const TIdBytes& ABytes) {
  return GetString(ABytes.data(), Len(ABytes.size()));
}

std::u16string TIdTextEncodingBase::GetString(const TIdBytes& ABytes, int32_t AByteIndex,
                                              int32_t AByteCount) {
  CheckPart(static_cast<int64_t>(ABytes.size()), AByteIndex, AByteCount, 0);
  // An empty range returns before GetString, so a zero count never reaches the pointer overload.
  return AByteCount == 0 ? std::u16string{} : GetString(ABytes.data() + AByteIndex, AByteCount);
}

// ASCII

TIdASCIIEncoding::TIdASCIIEncoding() {
  // One byte per character; the generic size checks rely on that.
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

// Every UTF-16 code unit becomes exactly one byte, so the count needs no look at the text.
int32_t TIdASCIIEncoding::GetByteCount(const char16_t*, int32_t ACharCount) { return ACharCount; }

int32_t TIdASCIIEncoding::GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                   int32_t AByteCount) {
  const int32_t n = ACharCount < AByteCount ? ACharCount : AByteCount;
  for (int32_t i = 0; i < n; ++i) {
    // Code units of 0x80 and above become '?'. A surrogate pair therefore yields two '?' bytes.
    ABytes[i] = AChars[i] < 0x80 ? static_cast<uint8_t>(AChars[i]) : uint8_t{'?'};
  }
  return n;
}

int32_t TIdASCIIEncoding::GetCharCount(const uint8_t*, int32_t AByteCount) { return AByteCount; }

int32_t TIdASCIIEncoding::GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                   int32_t ACharCount) {
  const int32_t n = AByteCount < ACharCount ? AByteCount : ACharCount;
  // Bytes of 0x80 and above decode to U+FFFD. Character and byte counts stay equal either way.
  for (int32_t i = 0; i < n; ++i) AChars[i] = ABytes[i] < 0x80 ? ABytes[i] : u'\uFFFD';
  return n;
}

// Counts in both directions are one to one, so the maximum equals the input count.
int32_t TIdASCIIEncoding::GetMaxByteCount(int32_t ACharCount) { return ACharCount; }
int32_t TIdASCIIEncoding::GetMaxCharCount(int32_t AByteCount) { return AByteCount; }

// 8-bit

TId8BitEncoding::TId8BitEncoding() {
  // A single-byte mapping in which each byte value stands for the code unit of the same value.
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

int32_t TId8BitEncoding::GetByteCount(const char16_t*, int32_t ACharCount) { return ACharCount; }

int32_t TId8BitEncoding::GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                  int32_t AByteCount) {
  const int32_t n = ACharCount < AByteCount ? ACharCount : AByteCount;
  for (int32_t i = 0; i < n; ++i) {
    // Code units up to 0xFF map to their own byte value, and anything higher becomes '?'. A round
    // trip through this encoding keeps exactly the characters below 0x100.
    ABytes[i] = AChars[i] < 0x100 ? static_cast<uint8_t>(AChars[i]) : uint8_t{'?'};
  }
  return n;
}

int32_t TId8BitEncoding::GetCharCount(const uint8_t*, int32_t AByteCount) { return AByteCount; }

int32_t TId8BitEncoding::GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                  int32_t ACharCount) {
  const int32_t n = AByteCount < ACharCount ? AByteCount : ACharCount;
  // Each byte widens to the code unit of the same value, so every byte sequence decodes without
  // loss.
  for (int32_t i = 0; i < n; ++i) AChars[i] = ABytes[i];
  return n;
}

int32_t TId8BitEncoding::GetMaxByteCount(int32_t ACharCount) { return ACharCount; }
int32_t TId8BitEncoding::GetMaxCharCount(int32_t AByteCount) { return AByteCount; }

// Code pages

TIdMBCSEncoding::TIdMBCSEncoding(uint32_t ACodePage, uint32_t AMBToWCharFlags,
                                 uint32_t AWCharToMBFlags)
    : FCodePage(ACodePage), FMBToWCharFlags(AMBToWCharFlags), FWCharToMBFlags(AWCharToMBFlags) {
  // Looks the page up in the platform's table and keeps that entry's page number, maximum
  // character size and single-byte flag.
  CodePageInfo info{};
  bool known = GetCodePageInfo(ACodePage, info);
  // Systems without a US-ASCII page still have one of these supersets of it.
  if (!known && ACodePage == 20127) known = GetCodePageInfo(1252, info);
  if (!known && ACodePage == 20127) known = GetCodePageInfo(437, info);
  // An unknown page, or 20127 when neither fallback exists either, raises EIdException with the
  // page number in its text.
  if (!known) throw EIdException(Format(RSInvalidCodePage, {ACodePage}));
  // The number stored is the one found. After a fallback, conversions use that fallback page
  // rather than the page that was asked for.
  FCodePage = info.codePage;
  FMaxCharSize = info.maxCharSize;
  FIsSingleByte = info.maxCharSize == 1;
}

// Measures by converting the whole text and taking the length. Encoding through the generic
// GetBytes above therefore converts the text twice: once to size the result and once to fill it.
int32_t TIdMBCSEncoding::GetByteCount(const char16_t* AChars, int32_t ACharCount) {
  return Len(WideToMultiByte(FCodePage, std::u16string_view(AChars, ACharCount)).size());
}

int32_t TIdMBCSEncoding::GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                  int32_t AByteCount) {
  const std::string bytes = WideToMultiByte(FCodePage, std::u16string_view(AChars, ACharCount));
  // Copies only as many converted bytes as the caller's array holds. The return value tells how
  // many were written.
  const int32_t n = Len(bytes.size()) < AByteCount ? Len(bytes.size()) : AByteCount;
  if (n > 0) std::memcpy(ABytes, bytes.data(), static_cast<size_t>(n));
  return n;
}

// Decodes the whole input just to measure it, in the same way as GetByteCount.
int32_t TIdMBCSEncoding::GetCharCount(const uint8_t* ABytes, int32_t AByteCount) {
  return Len(MultiByteToWide(FCodePage, std::string_view(reinterpret_cast<const char*>(ABytes),
                                                         static_cast<size_t>(AByteCount)))
                 .size());
}

int32_t TIdMBCSEncoding::GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                  int32_t ACharCount) {
  const std::u16string chars = MultiByteToWide(
      FCodePage,
      std::string_view(reinterpret_cast<const char*>(ABytes), static_cast<size_t>(AByteCount)));
  const int32_t n = Len(chars.size()) < ACharCount ? Len(chars.size()) : ACharCount;
  if (n > 0) std::memcpy(AChars, chars.data(), static_cast<size_t>(n) * sizeof(char16_t));
  return n;
}

int32_t TIdMBCSEncoding::GetMaxByteCount(int32_t ACharCount) {
  // Allows one spare character's worth of bytes. For example, 10 characters on a page with a
  // maximum size of 2 give 22.
  return (ACharCount + 1) * FMaxCharSize;
}

int32_t TIdMBCSEncoding::GetMaxCharCount(int32_t AByteCount) { return AByteCount; }

TIdBytes TIdMBCSEncoding::GetPreamble() {
  // The byte order mark is chosen by the stored page number, so a page with no entry here gets
  // none. For 1200 and 1201 the marks match the ones the UTF-16 classes below return.
  switch (FCodePage) {
    case 1200:
      return {0xFF, 0xFE};
    case 1201:
      return {0xFE, 0xFF};
    case 12000:
      return {0xFF, 0xFE, 0x00, 0x00};
    case 12001:
      return {0x00, 0x00, 0xFE, 0xFF};
    case 65001:
      return {0xEF, 0xBB, 0xBF};
    default:
      return {};
  }
}

// UTF-8

TIdUTF8Encoding::TIdUTF8Encoding() : TIdMBCSEncoding(65001) {}

// Counts without converting. A unit below 0x80 takes 1 byte, below 0x800 takes 2, a high surrogate
// followed by a low one takes 4 and consumes both, and anything else takes 3. For example, u"aé€"
// counts 1 + 2 + 3 = 6. The sum runs in 64 bits before it is narrowed.
int32_t TIdUTF8Encoding::GetByteCount(const char16_t* AChars, int32_t ACharCount) {
  int64_t count = 0;
  for (int32_t i = 0; i < ACharCount; ++i) {
    const char16_t c = AChars[i];
    if (c < 0x80) {
      count += 1;
    } else if (c < 0x800) {
      count += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < ACharCount && AChars[i + 1] >= 0xDC00 &&
               AChars[i + 1] <= 0xDFFF) {
      count += 4;
      // Skips the low half, which the 4 bytes already covered.
      ++i;
    } else {
      count += 3;  // also an unpaired surrogate, written as U+FFFD
    }
  }
  return static_cast<int32_t>(count);
}

namespace {

// UTF-16 to UTF-8 straight into the caller's array: a message body passes through here once,
// so there is no intermediate string and no per-byte append. A short array takes the leading
// bytes of the conversion, as far as they fit.
int32_t Utf16ToUtf8Into(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                        int32_t AByteCount, bool LFAsCRLF) {
  // A zero or negative count on either side writes nothing and returns 0. The kernel never sees a
  // non-positive size.
  if (ACharCount <= 0 || AByteCount <= 0) return 0;
  return static_cast<int32_t>(TextKernels::Utf16ToUtf8(
      AChars, static_cast<size_t>(ACharCount), ABytes, static_cast<size_t>(AByteCount), LFAsCRLF));
}

}  // namespace

int32_t TIdUTF8Encoding::GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                  int32_t AByteCount) {
  // Plain conversion; the only difference from GetBytesLFAsCRLF is the flag handed to the kernel.
  return Utf16ToUtf8Into(AChars, ACharCount, ABytes, AByteCount, false);
}

int32_t TIdUTF8Encoding::GetBytesLFAsCRLF(const char16_t* AChars, int32_t ACharCount,
                                          uint8_t* ABytes, int32_t AByteCount) {
  // Passes LFAsCRLF as true to the same kernel.
  return Utf16ToUtf8Into(AChars, ACharCount, ABytes, AByteCount, true);
}

// Measures by decoding the whole input.
int32_t TIdUTF8Encoding::GetCharCount(const uint8_t* ABytes, int32_t AByteCount) {
  return Len(Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(ABytes),
                                          static_cast<size_t>(AByteCount)))
                 .size());
}

int32_t TIdUTF8Encoding::GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                  int32_t ACharCount) {
  const std::u16string chars = Utf8ToUtf16(
      std::string_view(reinterpret_cast<const char*>(ABytes), static_cast<size_t>(AByteCount)));
  // Copies at most ACharCount decoded units and returns the number copied.
  const int32_t n = Len(chars.size()) < ACharCount ? Len(chars.size()) : ACharCount;
  if (n > 0) std::memcpy(AChars, chars.data(), static_cast<size_t>(n) * sizeof(char16_t));
  return n;
}

// One UTF-16 unit takes at most 3 bytes (a pair takes 4 for 2 units), plus one spare unit. For
// example, 4 units give 15.
int32_t TIdUTF8Encoding::GetMaxByteCount(int32_t ACharCount) { return (ACharCount + 1) * 3; }
int32_t TIdUTF8Encoding::GetMaxCharCount(int32_t AByteCount) { return AByteCount + 1; }

// Goes through the platform code page 65000, the same number the code page overload below maps to
// this class.
TIdUTF7Encoding::TIdUTF7Encoding() : TIdMBCSEncoding(65000) {}

// UTF-16

TIdUTF16LittleEndianEncoding::TIdUTF16LittleEndianEncoding() {
  FIsSingleByte = false;
  // Four bytes covers a surrogate pair of two units.
  FMaxCharSize = 4;
}

// Two bytes per code unit. Surrogates pass through unit by unit, so no pairing is needed.
int32_t TIdUTF16LittleEndianEncoding::GetByteCount(const char16_t*, int32_t ACharCount) {
  return ACharCount * 2;
}

int32_t TIdUTF16LittleEndianEncoding::GetBytes(const char16_t* AChars, int32_t ACharCount,
                                               uint8_t* ABytes, int32_t AByteCount) {
  // Only whole units that fit are written, and the byte count is returned. For example, AByteCount
  // 5 holds 2 units and returns 4.
  const int32_t n = ACharCount < AByteCount / 2 ? ACharCount : AByteCount / 2;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t lo = static_cast<uint8_t>(AChars[i] & 0xFF);
    const uint8_t hi = static_cast<uint8_t>(AChars[i] >> 8);
    // FBigEndian is false here and set by the big-endian subclass. It swaps which half of each
    // unit comes first.
    ABytes[2 * static_cast<ptrdiff_t>(i)] = FBigEndian ? hi : lo;
    ABytes[2 * static_cast<ptrdiff_t>(i) + 1] = FBigEndian ? lo : hi;
  }
  return n * 2;
}

int32_t TIdUTF16LittleEndianEncoding::GetCharCount(const uint8_t*, int32_t AByteCount) {
  // A trailing odd byte is not counted. For example, 5 bytes give 2 characters.
  return AByteCount / 2;
}

int32_t TIdUTF16LittleEndianEncoding::GetChars(const uint8_t* ABytes, int32_t AByteCount,
                                               char16_t* AChars, int32_t ACharCount) {
  const int32_t n = AByteCount / 2 < ACharCount ? AByteCount / 2 : ACharCount;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t first = ABytes[2 * static_cast<ptrdiff_t>(i)],
                  second = ABytes[2 * static_cast<ptrdiff_t>(i) + 1];
    // The two bytes 0x41 0x00 decode to 0x0041 when little-endian and to 0x4100 when big-endian.
    AChars[i] = FBigEndian ? static_cast<char16_t>((first << 8) | second)
                           : static_cast<char16_t>((second << 8) | first);
  }
  return n;
}

int32_t TIdUTF16LittleEndianEncoding::GetMaxByteCount(int32_t ACharCount) {
  // Two bytes per unit plus two spare; 3 units give 8.
  return 2 * ACharCount + 2;
}

int32_t TIdUTF16LittleEndianEncoding::GetMaxCharCount(int32_t AByteCount) {
  // Rounds an odd byte up and adds one. For example, 5 bytes give 2 + 1 + 1 = 4.
  return AByteCount / 2 + AByteCount % 2 + 1;
}

TIdBytes TIdUTF16LittleEndianEncoding::GetPreamble() { return {0xFF, 0xFE}; }

// Only the byte order and the preamble differ from the little-endian class.
TIdUTF16BigEndianEncoding::TIdUTF16BigEndianEncoding() { FBigEndian = true; }

TIdBytes TIdUTF16BigEndianEncoding::GetPreamble() { return {0xFE, 0xFF}; }

// Shared instances

IdTextEncodingType GIdDefaultTextEncoding = encASCII;

namespace {

// Each shared instance is created on its first use. The language's guarded initialisation of
// a local static creates it once even when several threads ask at the same moment, and every
// later call is one check of the guard.
template <class T>
IIdTextEncoding Shared() {
  // One instance per encoding class, built on first use and kept for the life of the process. Each
  // call returns another shared_ptr to that same object.
  static const IIdTextEncoding instance = std::make_shared<T>();
  return instance;
}

}  // namespace

// encIdDefault is replaced by ASCII before dispatch. Without that, IdTextEncoding(encIdDefault)
// would come back here endlessly.
IIdTextEncoding IdTextEncoding_Default() {
  const IdTextEncodingType t =
      GIdDefaultTextEncoding == encIdDefault ? encASCII : GIdDefaultTextEncoding;
  return IdTextEncoding(t);
}

IIdTextEncoding IdTextEncoding_OSDefault() { return Shared<TIdMBCSEncoding>(); }
IIdTextEncoding IdTextEncoding_8Bit() { return Shared<TId8BitEncoding>(); }
IIdTextEncoding IdTextEncoding_ASCII() { return Shared<TIdASCIIEncoding>(); }
IIdTextEncoding IdTextEncoding_UTF16BE() { return Shared<TIdUTF16BigEndianEncoding>(); }
IIdTextEncoding IdTextEncoding_UTF16LE() { return Shared<TIdUTF16LittleEndianEncoding>(); }
IIdTextEncoding IdTextEncoding_UTF7() { return Shared<TIdUTF7Encoding>(); }
IIdTextEncoding IdTextEncoding_UTF8() { return Shared<TIdUTF8Encoding>(); }

// Every type other than the ones listed, including unexpected values, falls to the OS default
// instance.
IIdTextEncoding IdTextEncoding(IdTextEncodingType AType) {
  switch (AType) {
    case encIdDefault:
      return IdTextEncoding_Default();
    case enc8Bit:
      return IdTextEncoding_8Bit();
    case encASCII:
      return IdTextEncoding_ASCII();
    case encUTF16BE:
      return IdTextEncoding_UTF16BE();
    case encUTF16LE:
      return IdTextEncoding_UTF16LE();
    case encUTF7:
      return IdTextEncoding_UTF7();
    case encUTF8:
      return IdTextEncoding_UTF8();
    default:
      return IdTextEncoding_OSDefault();
  }
}

// The listed pages return the shared instances. Any other page builds a new TIdMBCSEncoding on
// each call, which raises EIdException for an unknown page.
IIdTextEncoding IdTextEncoding(uint16_t ACodepage) {
  switch (ACodepage) {
    case 1200:
      return IdTextEncoding_UTF16LE();
    case 1201:
      return IdTextEncoding_UTF16BE();
    case 20127:
      return IdTextEncoding_ASCII();
    case 65000:
      return IdTextEncoding_UTF7();
    case 65001:
      return IdTextEncoding_UTF8();
    default:
      return std::make_shared<TIdMBCSEncoding>(ACodepage);
  }
}

// Replaces only a null encoding; a set one is left as it is.
void EnsureEncoding(IIdTextEncoding& VEncoding, IdTextEncodingType ADefEncoding) {
  if (!VEncoding) VEncoding = IdTextEncoding(ADefEncoding);
}

IIdTextEncoding iif(const IIdTextEncoding& AEncoding, const IIdTextEncoding& ADefEncoding,
                    IdTextEncodingType ADefEncodingType) {
  // Picks the first non-null of the two, and creates one from the type only when both are null.
  if (AEncoding) return AEncoding;
  if (ADefEncoding) return ADefEncoding;
  return IdTextEncoding(ADefEncodingType);
}

// Conversions

TIdBytes ToBytes(std::u16string_view AValue, IIdTextEncoding ADestEncoding) {
  // Length -1 and index 1 select the whole string.
  return ToBytes(AValue, -1, 1, std::move(ADestEncoding));
}

TIdBytes ToBytes(std::u16string_view AValue, int32_t ALength, int32_t AIndex,
                 IIdTextEncoding ADestEncoding) {
  // AIndex is 1-based here. A 5-character value with AIndex 2 leaves n = 4, and ALength 3 cuts
  // that to 3. An index past the end leaves n at 0 and returns empty, while AIndex 0 or below
  // reaches CheckPart and raises.
  int64_t n = static_cast<int64_t>(AValue.size()) - AIndex + 1;
  if (n < 0) n = 0;
  if (ALength >= 0 && ALength < n) n = ALength;
  if (n <= 0) return {};
  EnsureEncoding(ADestEncoding);
  // The buffer is sized by the encoding's own count and then filled from byte 0.
  const int32_t count = ADestEncoding->GetByteCount(AValue, AIndex, static_cast<int32_t>(n));
  TIdBytes result(static_cast<size_t>(count));
  if (count > 0) ADestEncoding->GetBytes(AValue, AIndex, static_cast<int32_t>(n), result, 0);
  return result;
}

TIdBytes ToBytes(char16_t AValue, IIdTextEncoding ADestEncoding) {
  EnsureEncoding(ADestEncoding);
  // A single code unit is encoded alone, so half of a surrogate pair is handled the way each
  // encoding treats an unpaired unit.
  return ADestEncoding->GetBytes(&AValue, 1);
}

std::u16string BytesToString(const TIdBytes& AValue, IIdTextEncoding AByteEncoding) {
  return BytesToString(AValue, 0, -1, std::move(AByteEncoding));
}

std::u16string BytesToString(const TIdBytes& AValue, int32_t AStartIndex, int32_t ALength,
                             IIdTextEncoding AByteEncoding) {
  // AStartIndex is 0-based here, unlike ToBytes. A start past the end yields empty rather than
  // raising.
  int64_t n = static_cast<int64_t>(AValue.size()) - AStartIndex;
  if (n < 0) n = 0;
  if (ALength >= 0 && ALength < n) n = ALength;
  if (n <= 0) return {};
  EnsureEncoding(AByteEncoding);
  return AByteEncoding->GetString(AValue, AStartIndex, static_cast<int32_t>(n));
}

// Uses the 8-bit mapping, so each byte becomes the code unit of the same value. For characters
// below 0x100 this round-trips with 8-bit ToBytes.
std::u16string BytesToStringRaw(const TIdBytes& AValue) {
  return BytesToString(AValue, 0, -1, IdTextEncoding_8Bit());
}

// Same one-to-one mapping, over the range of AValue that AStartIndex and ALength select.
std::u16string BytesToStringRaw(const TIdBytes& AValue, int32_t AStartIndex, int32_t ALength) {
  return BytesToString(AValue, AStartIndex, ALength, IdTextEncoding_8Bit());
}
