// SPDX-License-Identifier: MIT
// Text kernels. The vector ones read sixteen bytes at a time with unaligned loads, always
// within the buffer, and finish what is left of it (less than a block, or the block where the
// run ends) with the portable code, so that both give the same result by construction of the
// tail and only the bulk differs.
#include "platform/TextKernels.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace TextKernels {

namespace {

bool Ascii(const char* bytes, size_t i) { return static_cast<unsigned char>(bytes[i]) < 0x80; }

// NextLongAsciiRun from q on, a byte at a time.
size_t NextLongAsciiRunFrom(const char* bytes, size_t n, size_t q) {
  while (q < n) {
    while (q < n && !Ascii(bytes, q)) ++q;
    size_t e = q;
    while (e < n && e - q < kLongAsciiRun && Ascii(bytes, e)) ++e;
    if (e - q >= kLongAsciiRun || e == n) return q;
    q = e;
  }
  return n;
}

// UTF-16 to UTF-8 straight into the caller's array: a message body passes through here once,
// so there is no intermediate string and no per-byte append. Runs of ASCII go eight characters
// at a time with Vector, and four at a time in any case. With LFAsCRLF, each LF is written as
// CR LF.
template <bool LFAsCRLF, bool Vector>
size_t Utf16ToUtf8Into(const char16_t* text, size_t count, uint8_t* bytes, size_t room) {
  if (count == 0 || room == 0) return 0;
  const char16_t* p = text;
  const char16_t* const end = text + count;
  uint8_t* o = bytes;
  uint8_t* const oend = bytes + room;
#if defined(__SSE2__)
  const __m128i notAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  const __m128i lf = _mm_set1_epi16(u'\n');
#endif
  while (p < end) {
    // The bulk loops only where a run of ASCII starts: in a text in Japanese, most characters
    // are followed by another that is not ASCII.
    const bool plainNext = *p < 0x80 && !(LFAsCRLF && *p == u'\n');
#if defined(__SSE2__)
    if constexpr (Vector) {
      while (plainNext && end - p >= 8 && oend - o >= 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stop = _mm_cmpeq_epi16(_mm_and_si128(block, notAscii), zero);
        if constexpr (LFAsCRLF) stop = _mm_andnot_si128(_mm_cmpeq_epi16(block, lf), stop);
        // stop holds all ones for each character that goes out as the one byte it is.
        const auto plain = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (plain != 0xFFFF) {
          // The leading plain characters, then the one that is not, below.
          const int n = std::countr_one(plain) / 2;
          for (int k = 0; k < n; ++k) o[k] = static_cast<uint8_t>(p[k]);
          p += n;
          o += n;
          break;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(block, block));
        p += 8;
        o += 8;
      }
    }
#endif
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

}  // namespace

namespace Scalar {

size_t FindLF(const char16_t* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (text[i] == u'\n') return i;
  return kNoLF;
}

size_t PlainRun(const char16_t* text, size_t n) {
  // Nearly every character is above CR: one comparison for those.
  size_t q = 0;
  while (q < n && (text[q] > u'\r' || (text[q] != u'\r' && text[q] != u'\n'))) ++q;
  return q;
}

size_t WidenAsciiLine(const char* bytes, size_t n, char16_t* out) {
  size_t p = 0;
  for (; p < n; ++p) {
    const auto c = static_cast<unsigned char>(bytes[p]);
    if (c >= 0x80 || c == '\r' || c == '\n') break;
    out[p] = c;
  }
  return p;
}

size_t WidenAscii(const char* bytes, size_t n, char16_t* out) {
  size_t p = 0;
  for (; p < n && Ascii(bytes, p); ++p) out[p] = static_cast<char16_t>(bytes[p]);
  return p;
}

size_t NextLongAsciiRun(const char* bytes, size_t n, size_t from) {
  return NextLongAsciiRunFrom(bytes, n, from);
}

size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf) {
  return lfAsCrlf ? Utf16ToUtf8Into<true, false>(text, n, out, room)
                  : Utf16ToUtf8Into<false, false>(text, n, out, room);
}

}  // namespace Scalar

#if defined(__SSE2__)
namespace Sse2 {

// Lines are found by their LF, so this runs over every character of a list walked line by
// line: memchr looks for the LF's byte at the machine's widest vector width, and a hit that is
// not a whole LF (the byte inside another character, as in U+0A0D or U+300A) is passed over.
// x86 is little-endian: an LF's 0x0A is the first byte of its unit.
size_t FindLF(const char16_t* text, size_t n) {
  const auto* base = reinterpret_cast<const unsigned char*>(text);
  const size_t bytes = n * sizeof(char16_t);
  for (size_t at = 0; at < bytes;) {
    const void* hit = std::memchr(base + at, 0x0A, bytes - at);
    if (!hit) break;
    const auto off = static_cast<size_t>(static_cast<const unsigned char*>(hit) - base);
    if (off % sizeof(char16_t) == 0 && text[off / sizeof(char16_t)] == u'\n')
      return off / sizeof(char16_t);
    at = off + 1;
  }
  return kNoLF;
}

// Every character of a loaded report passes through here (while loading, and again when the
// body takes the text over): eight characters at a time; the first block that holds a break
// is then looked at character by character.
size_t PlainRun(const char16_t* text, size_t n) {
  const __m128i cr = _mm_set1_epi16(u'\r');
  const __m128i lf = _mm_set1_epi16(u'\n');
  size_t q = 0;
  for (; q + 8 <= n; q += 8) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + q));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi16(block, cr), _mm_cmpeq_epi16(block, lf));
    const int mask = _mm_movemask_epi8(hit);
    // Two mask bits a character: the lowest set bit's half is the first break's index.
    if (mask != 0)
      return q + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask))) / 2;
  }
  return q + Scalar::PlainRun(text + q, n - q);
}

// Sixteen bytes at a time, widened as they are; the first that is CR, LF or not ASCII ends the
// run. A block is stored whole before it is looked at, which stays within out's room since
// the block lies within bytes.
size_t WidenAsciiLine(const char* bytes, size_t n, char16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  size_t p = 0;
  for (; p + 16 <= n; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), _mm_unpacklo_epi8(block, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p + 8), _mm_unpackhi_epi8(block, zero));
    const __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf));
    const int stop = _mm_movemask_epi8(_mm_or_si128(block, breaks));
    if (stop != 0) return p + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(stop)));
  }
  return p + Scalar::WidenAsciiLine(bytes + p, n - p, out + p);
}

size_t WidenAscii(const char* bytes, size_t n, char16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  size_t p = 0;
  for (; p + 16 <= n; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p));
    if (_mm_movemask_epi8(block) != 0) break;  // a byte of a sequence: the loop below
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), _mm_unpacklo_epi8(block, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p + 8), _mm_unpackhi_epi8(block, zero));
  }
  return p + Scalar::WidenAscii(bytes + p, n - p, out + p);
}

size_t NextLongAsciiRun(const char* bytes, size_t n, size_t from) {
  size_t q = from;
  // A long run holds a whole block of sixteen bytes wherever the blocks start, so the blocks
  // that hold a byte of a sequence (nearly all, in a text in Japanese) are passed over whole.
  for (size_t b = q;;) {
    while (b + 16 <= n &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + b))))
      b += 16;
    if (b + 16 > n) {
      // What is left is shorter than a block; a run reaching the end starts after the last
      // byte of a sequence, within the last block passed over or later.
      q = b >= q + 16 ? b - 16 : q;
      break;
    }
    size_t r = b;
    while (r > q && Ascii(bytes, r - 1)) --r;
    size_t e = b + 16;
    while (e < n && e - r < kLongAsciiRun && Ascii(bytes, e)) ++e;
    if (e - r >= kLongAsciiRun || e == n) return r;
    q = b = e;
  }
  return NextLongAsciiRunFrom(bytes, n, q);
}

size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf) {
  return lfAsCrlf ? Utf16ToUtf8Into<true, true>(text, n, out, room)
                  : Utf16ToUtf8Into<false, true>(text, n, out, room);
}

}  // namespace Sse2
#endif

// The kernels the program uses, decided when this file is compiled.
#if defined(__SSE2__) && !defined(DAVOZAVEV_SCALAR_KERNELS)
namespace Chosen = Sse2;
const char* ActiveKernels() { return "sse2"; }
#else
namespace Chosen = Scalar;
const char* ActiveKernels() { return "scalar"; }
#endif

size_t FindLF(const char16_t* text, size_t n) { return Chosen::FindLF(text, n); }
size_t PlainRun(const char16_t* text, size_t n) { return Chosen::PlainRun(text, n); }
size_t WidenAsciiLine(const char* bytes, size_t n, char16_t* out) {
  return Chosen::WidenAsciiLine(bytes, n, out);
}
size_t WidenAscii(const char* bytes, size_t n, char16_t* out) {
  return Chosen::WidenAscii(bytes, n, out);
}
size_t NextLongAsciiRun(const char* bytes, size_t n, size_t from) {
  return Chosen::NextLongAsciiRun(bytes, n, from);
}
size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf) {
  return Chosen::Utf16ToUtf8(text, n, out, room, lfAsCrlf);
}

}  // namespace TextKernels
