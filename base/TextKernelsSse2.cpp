// SPDX-License-Identifier: MIT
// The SSE2 kernels. They read sixteen bytes at a time with unaligned loads, always within the
// buffer, and finish with the portable code; where the processor has SSSE3 they take its
// kernels for the blocks that need a byte shuffle.
#include "base/TextKernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/TextKernelsPortable.h"
#include "base/TextKernelsSsse3.h"

namespace TextKernels::Sse2 {

namespace {

// The vector bulk of UTF-16 to UTF-8: eight characters at a time where a run of ASCII starts,
// and with SSSE3, blocks of any mix of characters below U+10000 that hold no surrogate.
template <bool LFAsCRLF>
struct Utf16ToUtf8Bulk {
  const __m128i notAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  const __m128i lf = _mm_set1_epi16(u'\n');
#if defined(TEXT_KERNELS_SSSE3)
  const bool ssse3 = Ssse3::Available();
#endif

  bool operator()(const char16_t*& p, const char16_t* end, uint8_t*& o, uint8_t* oend,
                  bool plainNext) const {
#if defined(TEXT_KERNELS_SSSE3)
    if (ssse3 && !plainNext && end - p >= 8 && oend - o >= 32) {
      size_t wrote = 0;
      const size_t took = Ssse3::EncodeMixedBlocks(p, static_cast<size_t>(end - p), o,
                                                   static_cast<size_t>(oend - o), LFAsCRLF, wrote);
      p += took;
      o += wrote;
      if (took != 0) return true;
    }
#endif
    while (plainNext && end - p >= 8 && oend - o >= 8) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i stop = _mm_cmpeq_epi16(_mm_and_si128(block, notAscii), zero);
      if constexpr (LFAsCRLF) stop = _mm_andnot_si128(_mm_cmpeq_epi16(block, lf), stop);
      // stop holds all ones for each character that goes out as the one byte it is.
      const auto plain = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (plain != 0xFFFF) {
        // The leading plain characters, then the one that is not, by the portable loops.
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
    return false;
  }
};

}  // namespace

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

size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf) {
  return lfAsCrlf ? Portable::Utf16ToUtf8With<true>(text, n, out, room, Utf16ToUtf8Bulk<true>())
                  : Portable::Utf16ToUtf8With<false>(text, n, out, room, Utf16ToUtf8Bulk<false>());
}

size_t Utf8LineToUtf16(const char* bytes, size_t n, char16_t* out, size_t& written) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes);
#if defined(TEXT_KERNELS_SSSE3)
  const bool ssse3 = Ssse3::Available();
#endif
  const __m128i zero = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  size_t p = 0;
  size_t w = 0;
  // No byte gives more than one character, so w never passes p, and the sixteen characters
  // stored at w for a block of sixteen bytes at p stay within out's room.
  while (p < n) {
    if (n - p >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), _mm_unpacklo_epi8(block, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w + 8), _mm_unpackhi_epi8(block, zero));
      const __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf));
      const int stop = _mm_movemask_epi8(_mm_or_si128(block, breaks));
      if (stop == 0) {
        p += 16;
        w += 16;
        continue;
      }
      const auto k = static_cast<size_t>(std::countr_zero(static_cast<unsigned>(stop)));
      p += k;
      w += k;
#if defined(TEXT_KERNELS_SSSE3)
      if (ssse3 && n - p >= 16 && in[p] >= 0xE0 && in[p] <= 0xEF) {
        const size_t took = Ssse3::DecodeThreeByteGroups(in + p, n - p, out + w);
        p += took;
        w += took / 3;
      }
#endif
    }
    // A character at a time up to the next block: where ASCII and sequences alternate (the
    // digits and dots between Japanese words), trying a block at every character would cost
    // more than it saves.
    for (const size_t until = std::min(n, p + 16); p < until;) {
      if (!Portable::DecodeLineChar(in, n, p, out, w)) {
        written = w;
        return p;
      }
    }
  }
  written = w;
  return p;
}

size_t Base64Lines(const uint8_t* in, size_t n, char* out) {
#if defined(TEXT_KERNELS_SSSE3)
  if (Ssse3::Available()) return Portable::Base64LinesWith(in, n, out, Ssse3::Base64Line);
#endif
  return Scalar::Base64Lines(in, n, out);
}

}  // namespace TextKernels::Sse2

#endif
