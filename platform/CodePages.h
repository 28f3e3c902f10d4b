// Windows-style code pages over iconv: the process's ANSI page, page information and lenient
// conversions between UTF-16 and a page's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
