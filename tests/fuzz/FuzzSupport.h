// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: an oracle check that stops the run with a message, text
// drawn from a palette that reaches the interesting paths (line breaks, specials, encoded-word
// look-alikes, multi-byte and astral characters), and input split into random read chunks.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A violated oracle is a finding like a crash: print what was expected and abort, so that
// libFuzzer saves the input.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "oracle failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

// The lines of a text as a reader would take them: CR LF, a lone CR and a lone LF each end a
// line; a break at the very end adds no line.
inline std::vector<std::u16string> SplitLines(std::u16string_view t) {
  std::vector<std::u16string> lines;
  size_t p = 0;
  while (p < t.size()) {
    size_t e = p;
    while (e < t.size() && t[e] != u'\r' && t[e] != u'\n') ++e;
    lines.emplace_back(t.substr(p, e - p));
    p = e;
    if (p < t.size() && t[p] == u'\r') ++p;
    if (p < t.size() && t[p] == u'\n') ++p;
  }
  return lines;
}

// The value of a base64 digit, -1 for any other character (the oracles' own decoders).
inline int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

inline std::string Utf8Of(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 63));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 63));
      out += static_cast<char>(0x80 | (c & 63));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 63));
      out += static_cast<char>(0x80 | ((c >> 6) & 63));
      out += static_cast<char>(0x80 | (c & 63));
    }
  }
  return out;
}

// Printable for the failure message.
inline void Dump(const char* what, std::u16string_view s) {
  std::fprintf(stderr, "%s: \"", what);
  for (char16_t c : s) {
    if (c >= 32 && c < 127) {
      std::fputc(static_cast<int>(c), stderr);
    } else {
      std::fprintf(stderr, "\\u%04X", static_cast<unsigned>(c));
    }
  }
  std::fprintf(stderr, "\"\n");
}

// Text of up to maxChars characters. Each input byte picks a class and a character of it;
// allowLineBreaks adds CR, LF and TAB to the palette.
inline std::u16string PaletteText(FuzzedDataProvider& in, size_t maxChars,
                                  bool allowLineBreaks = true, bool allowLoneSurrogates = false) {
  static const std::u16string_view kAscii = u"abcXYZ019 .,;:<>@\"\\()[]=?_-+/!#$%&'*^`{|}~";
  static const std::u16string_view kWide =
      u"\u00E9\u00DF\u00A0\u0416\u3042\u65E5\u672C\u30D0\u30B0\uFF21\uFEFF\u200B\u00FF";
  std::u16string s;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, maxChars);
  while (s.size() < n && in.remaining_bytes() > 0) {
    const uint8_t b = in.ConsumeIntegral<uint8_t>();
    switch (b % 8) {
      case 0:
      case 1:
      case 2:
        s += kAscii[(b >> 3) % kAscii.size()];
        break;
      case 3:
        s += kWide[(b >> 3) % kWide.size()];
        break;
      case 4:
        if (allowLineBreaks) {
          s += u"\r\n\t "[(b >> 3) % 4];
        } else {
          s += u' ';
        }
        break;
      case 5:
        s += std::u16string_view(u"=?UTF-8?B?44GC?=").substr(0, 1 + (b >> 3) % 16);
        break;
      case 6:
        s += u"\U0001F600";  // astral: a surrogate pair
        break;
      default:
        if (allowLoneSurrogates && (b >> 3) % 2) {
          s += static_cast<char16_t>(0xD800 + (b >> 4) * 0x100);
        } else {
          s += static_cast<char16_t>(0x20 + (b >> 3));
        }
        break;
    }
  }
  return s;
}

// bytes cut into read chunks of random sizes (1 to maxChunk bytes) drawn from in.
inline std::vector<std::string> Chunks(FuzzedDataProvider& in, const std::string& bytes,
                                       size_t maxChunk) {
  std::vector<std::string> chunks;
  for (size_t p = 0; p < bytes.size();) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(1, maxChunk);
    chunks.push_back(bytes.substr(p, n));
    p += n;
  }
  return chunks;
}
