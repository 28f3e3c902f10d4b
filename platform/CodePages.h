// SPDX-License-Identifier: MIT
// Windows-style code pages over iconv: the process's ANSI page, page information and lenient
// conversions between UTF-16 and a page's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Utf8PieceDecoder.h"

// Code-page number of the process's ANSI code page: the character set of the user's locale
// (LC_ALL / LC_CTYPE / LANG). The C/POSIX locale, and a locale whose character set has no
// page number, count as UTF-8 (65001). Computed once.
uint32_t GetACP();

struct CodePageInfo {
  uint32_t codePage;
  int maxCharSize;
};

// Fills info for the page; false when the page is not known to iconv on this system. Page 0
// (CP_ACP) and 3 (CP_THREAD_ACP) mean the ANSI page.
bool GetCodePageInfo(uint32_t codePage, CodePageInfo& info);

// Lenient conversions: a character the page cannot represent becomes the page's default
// character "?", and input bytes that are not valid in the page become U+FFFD. Neither ever
// raises for a known page; an unknown page raises EEncodingError.
std::string WideToMultiByte(uint32_t codePage, std::u16string_view text);
std::u16string MultiByteToWide(uint32_t codePage, std::string_view bytes);

// Lenient decoding of a page's bytes that arrive in pieces: the text of all pieces together is
// what MultiByteToWide gives for the bytes joined. A character cut by the end of a piece is
// completed by the next one. Raises EEncodingError for an unknown page.
class TMultiByteDecoder {
 public:
  explicit TMultiByteDecoder(uint32_t codePage);
  ~TMultiByteDecoder();
  TMultiByteDecoder(const TMultiByteDecoder&) = delete;
  TMultiByteDecoder& operator=(const TMultiByteDecoder&) = delete;
  // Appends the text of bytes to out.
  void Decode(std::string_view bytes, std::u16string& out);
  // Appends what the end of the bytes still gives (U+FFFD for a character cut off).
  void Finish(std::u16string& out);
  // The code page decoded (the system's own resolved).
  uint32_t CodePage() const { return page_; }
  // Whether the last piece ended inside a character, whose start then waits for the next.
  bool Pending() const { return page_ == 65001 ? utf8_.Pending() : !pending_.empty(); }

 private:
  uint32_t page_;
  void* cd_ = nullptr;             // the iconv descriptor of a page other than UTF-8
  TUtf8PieceDecoder utf8_{false};  // UTF-8, the one page decoded without iconv
  std::string pending_;            // the start of a character cut by the end of the last piece
};
