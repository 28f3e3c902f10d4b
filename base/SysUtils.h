// SPDX-License-Identifier: MIT
// Runtime basics shared by every layer: the root exception class, UTF-16 string helpers and
// printf-style formatting of UTF-16 texts.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Root of every exception the system raises. The message is UTF-16; what() gives it in UTF-8.
class Exception : public std::exception {
 public:
  explicit Exception(std::u16string message = {});
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override;

  const std::u16string& Message() const noexcept { return message_; }
  void SetMessage(std::u16string message);
  // The class name shown to a user (error box); every exception class overrides it.
  virtual const char16_t* ClassName() const noexcept { return u"Exception"; }
  const char* what() const noexcept override { return what_.c_str(); }
  // Code address of the place that constructed the exception (the raise site).
  const void* RaiseAddress() const noexcept { return raiseAddress_; }

 private:
  std::u16string message_;
  std::string what_;
  const void* raiseAddress_;
};

// Declares an exception class that only adds its own name to its base. Its constructors take
// whatever the base takes and are always inlined, so that the root's record of where it was
// constructed points into the code that raises, not into a constructor of the class.
// The arguments are class names, which cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DECLARE_EXCEPTION_CLASS(Name, Base)                                                    \
  class Name : public Base {                                                                   \
   public:                                                                                     \
    template <class... A>                                                                      \
    requires(std::is_constructible_v<Base, A...> &&                                            \
             !(sizeof...(A) == 1 && (std::is_base_of_v<Name, std::remove_cvref_t<A>> && ...))) \
        __attribute__((always_inline)) explicit Name(A&&... args)                              \
        : Base(std::forward<A>(args)...) {}                                                    \
    const char16_t* ClassName() const noexcept override { return u"" #Name; }                  \
  }
// NOLINTEND(bugprone-macro-parentheses)

DECLARE_EXCEPTION_CLASS(EOutOfMemory, Exception);
DECLARE_EXCEPTION_CLASS(EArgumentException, Exception);
DECLARE_EXCEPTION_CLASS(EConvertError, Exception);
// Text that cannot be decoded or encoded, or a code page the system does not have.
DECLARE_EXCEPTION_CLASS(EEncodingError, Exception);
// EEncodingError's message for bytes that are no character of the text's encoding (an
// ill-formed UTF-8 sequence, the odd last byte of UTF-16 text).
inline constexpr char16_t kNoMappingMessage[] =
    u"Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません";

// UTF-8 <-> UTF-16. Decoding replaces each maximal invalid subpart with one U+FFFD; encoding
// writes an unpaired surrogate as EF BF BD.
std::u16string Utf8ToUtf16(std::string_view bytes);
std::string Utf16ToUtf8(std::u16string_view text);
// The code point that starts at text[i]; a surrogate pair moves i on to its second half, so that
// the caller's ++i lands after it. An unpaired surrogate comes back as it is.
inline char32_t ReadCodePoint(std::u16string_view text, size_t& i) {
  char32_t cp = text[i];
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    ++i;
  }
  return cp;
}
// Strict decoding: false when the bytes are not well-formed UTF-8.
bool TryUtf8ToUtf16Strict(std::string_view bytes, std::u16string& out);

// Trimming removes characters of code 0 to 32, as the runtime does.
std::u16string Trim(std::u16string_view s);
std::u16string TrimLeft(std::u16string_view s);
std::u16string TrimRight(std::u16string_view s);
// ASCII-only case mapping and comparison (letters a-z / A-Z), as used for protocol keywords.
std::u16string UpperCase(std::u16string_view s);
std::u16string LowerCase(std::u16string_view s);
bool SameText(std::u16string_view a, std::u16string_view b);
bool StartsText(std::u16string_view prefix, std::u16string_view s);
std::u16string IntToStr(int64_t value);
// Reads an optionally signed decimal integer (or $hex / 0x hex), blanks around it allowed.
bool TryStrToInt(std::u16string_view s, int32_t& value);
int32_t StrToIntDef(std::u16string_view s, int32_t def);

// One argument of Format: a text, a signed or unsigned integer, or a pointer.
class FormatArg {
 public:
  enum class Kind { Text, Signed, Unsigned, Pointer };
  FormatArg(std::u16string_view s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const std::u16string& s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const char16_t* s) : kind_(Kind::Text), text_(s) {}
  FormatArg(int v) : kind_(Kind::Signed), signed_(v) {}
  FormatArg(long v) : kind_(Kind::Signed), signed_(v) {}
  FormatArg(long long v) : kind_(Kind::Signed), signed_(v) {}
  FormatArg(unsigned v) : kind_(Kind::Unsigned), unsigned_(v) {}
  FormatArg(unsigned long v) : kind_(Kind::Unsigned), unsigned_(v) {}
  FormatArg(unsigned long long v) : kind_(Kind::Unsigned), unsigned_(v) {}
  FormatArg(const void* p) : kind_(Kind::Pointer), unsigned_(reinterpret_cast<uintptr_t>(p)) {}

  Kind kind() const { return kind_; }
  std::u16string_view text() const { return text_; }
  int64_t asSigned() const {
    return kind_ == Kind::Signed ? signed_ : static_cast<int64_t>(unsigned_);
  }
  uint64_t asUnsigned() const {
    return kind_ == Kind::Signed ? static_cast<uint64_t>(signed_) : unsigned_;
  }

 private:
  Kind kind_;
  std::u16string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
};

// printf-style formatting with the runtime's directives: %s, %d, %u, %x, %X, %p and %%, with
// optional '-' flag, width and precision ("%.8x", "%0.2d"). For %d/%u/%x the precision is the
// minimum number of digits. %p prints the address as 16 upper-case hex digits. A missing or
// mismatched argument raises EConvertError.
std::u16string Format(std::u16string_view fmt, std::initializer_list<FormatArg> args);
