// SPDX-License-Identifier: MIT
// The portable pieces that the kernels of every instruction set share: the vector kernels run
// their bulk and finish what is left (less than a block, or the block where a run ends) with
// these, so that all of them give the same result by construction of the tail and only the
// bulk differs. Internal to the text kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace TextKernels::Portable {

inline bool Ascii(const char* bytes, size_t i) {
  return static_cast<unsigned char>(bytes[i]) < 0x80;
}

// One character of the UTF-8 that Utf8LineToUtf16 takes, at p: false (p unchanged) for CR,
// LF and everything it leaves to the caller.
inline bool DecodeLineChar(const uint8_t* in, size_t n, size_t& p, char16_t* out, size_t& w) {
  const unsigned c = in[p];
  if (c < 0x80) {
    if (c == '\r' || c == '\n') return false;
    out[w++] = static_cast<char16_t>(c);
    p += 1;
    return true;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (n - p < 2 || (in[p + 1] & 0xC0) != 0x80) return false;
    out[w++] = static_cast<char16_t>(((c & 0x1F) << 6) | (in[p + 1] & 0x3F));
    p += 2;
    return true;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n - p < 3) return false;
    const unsigned c1 = in[p + 1];
    const unsigned c2 = in[p + 2];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return false;
    const unsigned cp = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
    // Overlong forms and surrogates are ill-formed.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out[w++] = static_cast<char16_t>(cp);
    p += 3;
    return true;
  }
  return false;
}

// UTF-16 to UTF-8 straight into the caller's array: a message body passes through here once,
// so there is no intermediate string and no per-byte append. With LFAsCRLF, each LF is written
// as CR LF. bulk(p, end, o, oend, plainNext) may first take a run of blocks with vector code
// and returns true when it took any; plainNext says whether a run of ASCII starts at p. Runs
// of ASCII then go four characters at a time, the rest one character at a time.
template <bool LFAsCRLF, class Bulk>
size_t Utf16ToUtf8With(const char16_t* text, size_t count, uint8_t* bytes, size_t room,
                       Bulk&& bulk) {
  if (count == 0 || room == 0) return 0;
  const char16_t* p = text;
  const char16_t* const end = text + count;
  uint8_t* o = bytes;
  uint8_t* const oend = bytes + room;
  while (p < end) {
    // The bulk loops only where a run of ASCII starts: in a text in Japanese, most characters
    // are followed by another that is not ASCII.
    const bool plainNext = *p < 0x80 && !(LFAsCRLF && *p == u'\n');
    if (bulk(p, end, o, oend, plainNext)) continue;
    // Four characters in one 64-bit word: each lane of the mask covers one character wherever
    // the machine puts it, so this holds on either byte order.
    while (plainNext && end - p >= 4 && oend - o >= 4) {
      uint64_t four;
      std::memcpy(&four, p, sizeof four);
      if (four & 0xFF80FF80FF80FF80ULL) break;
      if constexpr (LFAsCRLF) {
        if (p[0] == u'\n' || p[1] == u'\n' || p[2] == u'\n' || p[3] == u'\n') break;
      }
      o[0] = static_cast<uint8_t>(p[0]);
      o[1] = static_cast<uint8_t>(p[1]);
      o[2] = static_cast<uint8_t>(p[2]);
      o[3] = static_cast<uint8_t>(p[3]);
      p += 4;
      o += 4;
    }
    if (p == end || o == oend) break;
    const uint32_t c = *p;
    uint8_t seq[4];
    int len;
    if (LFAsCRLF && c == u'\n') {
      seq[0] = '\r';
      seq[1] = '\n';
      len = 2;
      ++p;
    } else if (c < 0x80) {
      seq[0] = static_cast<uint8_t>(c);
      len = 1;
      ++p;
    } else if (c < 0x800) {
      seq[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
      seq[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      len = 2;
      ++p;
    } else if (c >= 0xD800 && c <= 0xDBFF && end - p >= 2 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
      seq[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      seq[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      seq[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      len = 4;
      p += 2;
    } else {
      // An unpaired surrogate becomes U+FFFD.
      const uint32_t cp = c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c;
      seq[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      seq[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      len = 3;
      ++p;
    }
    const int left = static_cast<int>(oend - o);
    const int take = len < left ? len : left;
    std::memcpy(o, seq, static_cast<size_t>(take));
    o += take;
    if (take < len) break;
  }
  return static_cast<size_t>(o - bytes);
}

// MIME base64 (RFC 2045): the standard alphabet, lines of 76 characters from 57 bytes, each
// ending in CR LF, the last one shorter and padded with "=".
constexpr size_t kBase64LineBytes = 57;

// One line of in[0, n), n at most a line's bytes, with its CR LF.
char* Base64Line(const uint8_t* in, size_t n, char* out);

// The lines of in[0, n): every whole one by wholeLine(in, n, p, out), the last by Base64Line.
template <class WholeLine>
size_t Base64LinesWith(const uint8_t* in, size_t n, char* out, WholeLine&& wholeLine) {
  char* o = out;
  size_t p = 0;
  for (; n - p >= kBase64LineBytes; p += kBase64LineBytes) o = wholeLine(in, n, p, o);
  if (p < n) o = Base64Line(in + p, n - p, o);
  return static_cast<size_t>(o - out);
}

}  // namespace TextKernels::Portable
