// SPDX-License-Identifier: MIT
// The SSSE3 kernels, each compiled for SSSE3 by its target attribute.
#include "base/TextKernelsSsse3.h"

#if defined(TEXT_KERNELS_SSSE3)

#include <emmintrin.h>
#include <tmmintrin.h>

#include <initializer_list>

#include "base/TextKernelsPortable.h"

namespace TextKernels::Ssse3 {

bool Available() {
  static const bool has = __builtin_cpu_supports("ssse3") != 0;
  return has;
}

namespace {

// Byte shuffles that gather the UTF-8 of four characters, each laid out in a 32-bit slot of its
// own (lead byte first), into one run: one for every combination of lengths, indexed by the
// mask of the one-byte characters (low four bits) and that of the three-byte ones (high four
// bits); the others take two bytes.
struct Utf8Gather {
  int8_t shuffle[256][16];
  uint8_t length[256];
};
constexpr Utf8Gather MakeUtf8Gather() {
  Utf8Gather g{};
  for (int index = 0; index < 256; ++index) {
    int at = 0;
    for (int lane = 0; lane < 4; ++lane) {
      const int length = (index >> lane) & 1 ? 1 : (index >> (lane + 4)) & 1 ? 3 : 2;
      for (int k = 0; k < length; ++k) g.shuffle[index][at++] = static_cast<int8_t>(lane * 4 + k);
    }
    g.length[index] = static_cast<uint8_t>(at);
    for (; at < 16; ++at) g.shuffle[index][at] = -1;
  }
  return g;
}
constexpr Utf8Gather kUtf8Gather = MakeUtf8Gather();

}  // namespace

// The bytes of each character are made in its slot, and a shuffle per four characters gathers
// them.
__attribute__((target("ssse3"))) size_t EncodeMixedBlocks(const char16_t* text, size_t n,
                                                          uint8_t* out, size_t room, bool lfAsCrlf,
                                                          size_t& written) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogates = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i notAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i sixBits = _mm_set1_epi16(0x3F);
  const __m128i continuation = _mm_set1_epi16(0x80);
  // Blocks with a surrogate never get as far as the LF test, so a surrogate stands for "no LF".
  const __m128i lf = _mm_set1_epi16(static_cast<short>(lfAsCrlf ? 0x0A : 0xD800));
  size_t p = 0;
  size_t o = 0;
  while (n - p >= 8 && room - o >= 32) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p));
    const __m128i top = _mm_and_si128(c, highBits);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(top, surrogates)) != 0) break;
    const __m128i isLF = _mm_cmpeq_epi16(c, lf);
    const __m128i one = _mm_andnot_si128(isLF, _mm_cmpeq_epi16(_mm_and_si128(c, notAscii), zero));
    const __m128i three = _mm_andnot_si128(_mm_cmpeq_epi16(top, zero), _mm_set1_epi16(-1));
    const auto ones = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(one, zero)));
    if (ones == 0xFF) break;
    const auto threes = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(three, zero)));
    const __m128i last = _mm_or_si128(_mm_and_si128(c, sixBits), continuation);
    const __m128i middle = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(c, 6), sixBits), continuation);
    const __m128i lead2 = _mm_or_si128(_mm_srli_epi16(c, 6), _mm_set1_epi16(0xC0));
    const __m128i lead3 = _mm_or_si128(_mm_srli_epi16(c, 12), _mm_set1_epi16(0xE0));
    const auto pick = [](__m128i mask, __m128i a, __m128i b) {
      return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
    };
    __m128i b0 = pick(one, c, pick(three, lead3, lead2));
    __m128i b1 = pick(three, middle, last);
    b0 = pick(isLF, _mm_set1_epi16(0x0D), b0);
    b1 = pick(isLF, _mm_set1_epi16(0x0A), b1);
    const __m128i firstTwo = _mm_or_si128(b0, _mm_slli_epi16(b1, 8));
    const __m128i slotsLo = _mm_unpacklo_epi16(firstTwo, last);
    const __m128i slotsHi = _mm_unpackhi_epi16(firstTwo, last);
    const unsigned lo = (ones & 0xF) | ((threes & 0xF) << 4);
    const unsigned hi = (ones >> 4) | (threes & 0xF0);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + o),
        _mm_shuffle_epi8(
            slotsLo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUtf8Gather.shuffle[lo]))));
    o += kUtf8Gather.length[lo];
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + o),
        _mm_shuffle_epi8(
            slotsHi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUtf8Gather.shuffle[hi]))));
    o += kUtf8Gather.length[hi];
    p += 8;
  }
  written = o;
  return p;
}

// The bytes of each sequence are shuffled into a 32-bit lane of their own, whose three payload
// fields shifts and masks then put together. Stops at the first group that is not four
// well-formed three-byte sequences.
__attribute__((target("ssse3"))) size_t DecodeThreeByteGroups(const uint8_t* in, size_t n,
                                                              char16_t* out) {
  const __m128i form =
      _mm_setr_epi8(-16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, 0, 0, 0, 0);
  const __m128i formWanted =
      _mm_setr_epi8(-32, -128, -128, -32, -128, -128, -32, -128, -128, -32, -128, -128, 0, 0, 0, 0);
  // Lane k: its byte 0 is the last byte of sequence k, byte 1 the middle one, byte 2 the lead.
  const __m128i toLanes = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m128i toUnits = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  size_t p = 0;
  size_t w = 0;
  while (n - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + p));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(block, form), formWanted)) != 0xFFFF) break;
    const __m128i x = _mm_shuffle_epi8(block, toLanes);
    const __m128i cp =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(x, _mm_set1_epi32(0x3F)),
                                  _mm_and_si128(_mm_srli_epi32(x, 2), _mm_set1_epi32(0xFC0))),
                     _mm_and_si128(_mm_srli_epi32(x, 4), _mm_set1_epi32(0xF000)));
    const __m128i overlong = _mm_cmplt_epi32(cp, _mm_set1_epi32(0x800));
    const __m128i surrogate =
        _mm_cmpeq_epi32(_mm_and_si128(cp, _mm_set1_epi32(0xF800)), _mm_set1_epi32(0xD800));
    if (_mm_movemask_epi8(_mm_or_si128(overlong, surrogate)) != 0) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + w), _mm_shuffle_epi8(cp, toUnits));
    p += 12;
    w += 4;
  }
  return p;
}

// Twelve bytes (of the sixteen loaded) to sixteen characters: each group of three spread over
// a 32-bit lane, its four 6-bit values moved into bytes of their own by multiplications, and
// each value turned into its character by adding the offset of its range of the alphabet,
// looked up with a shuffle (after Wojciech Mula's SSE base64 encoder).
namespace {

__attribute__((target("ssse3"))) inline __m128i Base64Block(const uint8_t* in) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  v = _mm_shuffle_epi8(v, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i hi =
      _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
  const __m128i lo =
      _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
  const __m128i values = _mm_or_si128(hi, lo);
  // The range of each value as an index into the offsets: 0-25 ("A"-"Z") to 13, 26-51
  // ("a"-"z") to 0, 52-61 ("0"-"9") to 1-10, 62 ("+") to 11 and 63 ("/") to 12.
  __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
  range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
}

}  // namespace

// A whole line of 57 bytes at p in five blocks: at 0, 12, 24 and 36, and the last twelve
// bytes (45 on, so the fifth block overlaps the fourth by one group). Each load reads sixteen
// bytes, four past its twelve: the line's last load reaches 61 bytes from its start, so the
// last line of the input, and one that ends closer than that to the input's end, take the
// portable loop.
__attribute__((target("ssse3"))) char* Base64Line(const uint8_t* in, size_t n, size_t p,
                                                  char* out) {
  if (n - p < 61) return Portable::Base64Line(in + p, Portable::kBase64LineBytes, out);
  const uint8_t* line = in + p;
  for (const size_t at : {size_t{0}, size_t{12}, size_t{24}, size_t{36}, size_t{45}})
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at / 3 * 4), Base64Block(line + at));
  out[76] = '\r';
  out[77] = '\n';
  return out + 78;
}

}  // namespace TextKernels::Ssse3

#endif
