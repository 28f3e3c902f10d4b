// SPDX-License-Identifier: MIT
// The portable kernels, for every machine, and the portable base64 line they and the vector
// kernels finish with.
#include "base/TextKernels.h"

#include <cstring>

#include "base/TextKernelsPortable.h"

namespace TextKernels {

namespace {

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

}  // namespace

char* Portable::Base64Line(const uint8_t* in, size_t n, char* out) {
  const size_t whole = n - n % 3;
  out = Base64Groups(in, whole, out);
  if (whole < n) out = Base64Tail(in + whole, n - whole, out);
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

namespace Scalar {

namespace {

// The portable kernels have no bulk: every character goes through the portable loops.
bool NoBulk(const char16_t*&, const char16_t*, uint8_t*&, uint8_t*, bool) { return false; }

}  // namespace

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
  for (; p < n && Portable::Ascii(bytes, p); ++p) out[p] = static_cast<char16_t>(bytes[p]);
  return p;
}

size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf) {
  return lfAsCrlf ? Portable::Utf16ToUtf8With<true>(text, n, out, room, NoBulk)
                  : Portable::Utf16ToUtf8With<false>(text, n, out, room, NoBulk);
}

size_t Utf8LineToUtf16(const char* bytes, size_t n, char16_t* out, size_t& written) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes);
  size_t p = 0;
  size_t w = 0;
  while (p < n && Portable::DecodeLineChar(in, n, p, out, w)) {
  }
  written = w;
  return p;
}

size_t Base64Lines(const uint8_t* in, size_t n, char* out) {
  return Portable::Base64LinesWith(in, n, out, [](const uint8_t* data, size_t, size_t p, char* o) {
    return Portable::Base64Line(data + p, Portable::kBase64LineBytes, o);
  });
}

}  // namespace Scalar

}  // namespace TextKernels
