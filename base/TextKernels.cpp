// SPDX-License-Identifier: MIT
// Text kernels. The vector ones read sixteen bytes at a time with unaligned loads, always
// within the buffer, and finish what is left of it (less than a block, or the block where the
// run ends) with the portable code, so that both give the same result by construction of the
// tail and only the bulk differs.
#include "base/TextKernels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define TEXT_KERNELS_SSSE3 1
#endif
#endif

namespace TextKernels {

namespace {

bool Ascii(const char* bytes, size_t i) { return static_cast<unsigned char>(bytes[i]) < 0x80; }

#if defined(TEXT_KERNELS_SSSE3)

// Whether the processor has SSSE3's byte shuffle: the build assumes only SSE2, so the kernels
// that need it are compiled for it on their own and used where it is there.
bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3") != 0;
  return has;
}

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

// UTF-16 to UTF-8 eight characters at a time for blocks of characters below U+10000 that are
// no surrogates, in any mix of one, two and three bytes (a Japanese line with its digits and
// spaces): the bytes of each character are made in its slot, and a shuffle per four characters
// gathers them. With lfAsCrlf an LF is two bytes, CR LF. Stops at a block with a surrogate (a
// pair or a lone one, the caller's), at one of plain ASCII only (the caller's faster loop),
// and where fewer than 32 bytes of room are left; returns the characters taken and sets
// written to the bytes written.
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

#endif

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
#if defined(TEXT_KERNELS_SSSE3)
  const bool ssse3 = Vector && HasSsse3();
#endif
  while (p < end) {
    // The bulk loops only where a run of ASCII starts: in a text in Japanese, most characters
    // are followed by another that is not ASCII.
    const bool plainNext = *p < 0x80 && !(LFAsCRLF && *p == u'\n');
#if defined(TEXT_KERNELS_SSSE3)
    // Elsewhere, blocks of any mix of characters below U+10000 that hold no surrogate.
    if (ssse3 && !plainNext && end - p >= 8 && oend - o >= 32) {
      size_t wrote = 0;
      const size_t took = EncodeMixedBlocks(p, static_cast<size_t>(end - p), o,
                                            static_cast<size_t>(oend - o), LFAsCRLF, wrote);
      p += took;
      o += wrote;
      if (took != 0) continue;
    }
#endif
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

#if defined(TEXT_KERNELS_SSSE3)

// Groups of four three-byte sequences, twelve bytes at a time while sixteen can be loaded: the
// bytes of each sequence are shuffled into a 32-bit lane of their own, whose three payload
// fields shifts and masks then put together. Stops at the first group that is not four
// well-formed three-byte sequences; returns the bytes taken (a multiple of 12), each three of
// them one character in out.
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

#endif

// MIME base64 (RFC 2045): the standard alphabet, lines of 76 characters from 57 bytes, each
// ending in CR LF, the last one shorter and padded with "=".
constexpr size_t kBase64LineBytes = 57;
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit half of a group of three bytes: two lookups a group.
struct Base64Pairs {
  char pair[4096][2];
};
constexpr Base64Pairs MakeBase64Pairs() {
  Base64Pairs t{};
  for (size_t v = 0; v < 4096; ++v) {
    t.pair[v][0] = kBase64Alphabet[v >> 6];
    t.pair[v][1] = kBase64Alphabet[v & 63];
  }
  return t;
}
constexpr Base64Pairs kBase64Pairs = MakeBase64Pairs();

// The whole groups of three bytes of in[0, n) (n a multiple of 3), four characters each.
char* Base64Groups(const uint8_t* in, size_t n, char* out) {
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, kBase64Pairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kBase64Pairs.pair[v & 0xFFF], 2);
    out += 4;
  }
  return out;
}

// The last one or two bytes, padded to four characters.
char* Base64Tail(const uint8_t* in, size_t rest, char* out) {
  const uint32_t b0 = in[0];
  const uint32_t b1 = rest > 1 ? in[1] : 0;
  out[0] = kBase64Alphabet[b0 >> 2];
  out[1] = kBase64Alphabet[((b0 & 3) << 4) | (b1 >> 4)];
  out[2] = rest > 1 ? kBase64Alphabet[(b1 & 15) << 2] : '=';
  out[3] = '=';
  return out + 4;
}

// One line of in[0, n), n at most a line's bytes, with its CR LF.
char* Base64Line(const uint8_t* in, size_t n, char* out) {
  const size_t whole = n - n % 3;
  out = Base64Groups(in, whole, out);
  if (whole < n) out = Base64Tail(in + whole, n - whole, out);
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

template <class WholeLine>
size_t Base64LinesWith(const uint8_t* in, size_t n, char* out, WholeLine&& wholeLine) {
  char* o = out;
  size_t p = 0;
  for (; n - p >= kBase64LineBytes; p += kBase64LineBytes) o = wholeLine(in, n, p, o);
  if (p < n) o = Base64Line(in + p, n - p, o);
  return static_cast<size_t>(o - out);
}

#if defined(TEXT_KERNELS_SSSE3)

// Twelve bytes (of the sixteen loaded) to sixteen characters: each group of three spread over
// a 32-bit lane, its four 6-bit values moved into bytes of their own by multiplications, and
// each value turned into its character by adding the offset of its range of the alphabet,
// looked up with a shuffle (after Wojciech Mula's SSE base64 encoder).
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

// A whole line of 57 bytes at p in five blocks: at 0, 12, 24 and 36, and the last twelve
// bytes (45 on, so the fifth block overlaps the fourth by one group). Each load reads sixteen
// bytes, four past its twelve: the line's last load reaches 61 bytes from its start, so the
// last line of the input, and one that ends closer than that to the input's end, take the
// portable loop.
__attribute__((target("ssse3"))) char* Base64LineSsse3(const uint8_t* in, size_t n, size_t p,
                                                       char* out) {
  if (n - p < 61) return Base64Line(in + p, kBase64LineBytes, out);
  const uint8_t* line = in + p;
  for (const size_t at : {0, 12, 24, 36, 45})
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at / 3 * 4), Base64Block(line + at));
  out[76] = '\r';
  out[77] = '\n';
  return out + 78;
}

#endif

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

size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf) {
  return lfAsCrlf ? Utf16ToUtf8Into<true, false>(text, n, out, room)
                  : Utf16ToUtf8Into<false, false>(text, n, out, room);
}

size_t Utf8LineToUtf16(const char* bytes, size_t n, char16_t* out, size_t& written) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes);
  size_t p = 0;
  size_t w = 0;
  while (p < n && DecodeLineChar(in, n, p, out, w)) {
  }
  written = w;
  return p;
}

size_t Base64Lines(const uint8_t* in, size_t n, char* out) {
  return Base64LinesWith(in, n, out, [](const uint8_t* data, size_t, size_t p, char* o) {
    return Base64Line(data + p, kBase64LineBytes, o);
  });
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

size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf) {
  return lfAsCrlf ? Utf16ToUtf8Into<true, true>(text, n, out, room)
                  : Utf16ToUtf8Into<false, true>(text, n, out, room);
}

size_t Utf8LineToUtf16(const char* bytes, size_t n, char16_t* out, size_t& written) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes);
#if defined(TEXT_KERNELS_SSSE3)
  const bool ssse3 = HasSsse3();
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
        const size_t took = DecodeThreeByteGroups(in + p, n - p, out + w);
        p += took;
        w += took / 3;
      }
#endif
    }
    // A character at a time up to the next block: where ASCII and sequences alternate (the
    // digits and dots between Japanese words), trying a block at every character would cost
    // more than it saves.
    for (const size_t until = std::min(n, p + 16); p < until;) {
      if (!DecodeLineChar(in, n, p, out, w)) {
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
  if (HasSsse3()) return Base64LinesWith(in, n, out, Base64LineSsse3);
#endif
  return Scalar::Base64Lines(in, n, out);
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
size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf) {
  return Chosen::Utf16ToUtf8(text, n, out, room, lfAsCrlf);
}
size_t Utf8LineToUtf16(const char* bytes, size_t n, char16_t* out, size_t& written) {
  return Chosen::Utf8LineToUtf16(bytes, n, out, written);
}
size_t Base64Lines(const uint8_t* in, size_t n, char* out) {
  return Chosen::Base64Lines(in, n, out);
}

}  // namespace TextKernels
