// SPDX-License-Identifier: MIT
// Base64 encoders. The inner loop turns 3 bytes into two 12-bit halves and looks both up in a
// table of character pairs; the message body's lines go through the text kernels instead.
#include "mail/IdCoderMIME.h"

#include <algorithm>
#include <cstring>

#include "base/SysUtils.h"
#include "base/TextKernels.h"

namespace {

constexpr std::string_view kBase64Table =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reads until count bytes or the end: a short read in the middle would put padding or a short
// line in the middle of the output.
int64_t ReadFully(TStream& s, uint8_t* buffer, int64_t count) {
  int64_t total = 0;
  while (total < count) {
    const int64_t got = s.Read(buffer + total, count - total);
    if (got <= 0) break;
    total += got;
  }
  return total;
}

std::u16string AsciiToString(const char* p, size_t n) { return std::u16string(p, p + n); }

}  // namespace

TIdEncoder::~TIdEncoder() = default;

std::u16string TIdEncoder::Encode(std::u16string_view text, IIdTextEncoding encoding) const {
  if (text.empty()) return {};
  EnsureEncoding(encoding, enc8Bit);
  return EncodeBytes(ToBytes(text, encoding));
}

std::u16string TIdEncoder::Encode(TStream& stream, int64_t count) const {
  TMemoryStream out;
  Encode(stream, out, count);
  const auto& d = out.Data();
  return AsciiToString(reinterpret_cast<const char*>(d.data()), d.size());
}

std::u16string TIdEncoder::EncodeBytes(const std::vector<uint8_t>& bytes) const {
  std::string out(EncodedSize(bytes.size()), '\0');
  const size_t n = EncodeBlock(bytes.data(), bytes.size(), out.data());
  return AsciiToString(out.data(), n);
}

void TIdEncoder::Encode(TStream& source, TStream& dest, int64_t count) const {
  const int64_t remaining = std::max<int64_t>(0, source.Size() - source.Position());
  int64_t left = count < 0 || count > remaining ? remaining : count;
  if (left == 0) return;
  const size_t block = BlockSize();
  std::vector<uint8_t> in(
      static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block))));
  std::string out(EncodedSize(in.size()), '\0');
  while (left > 0) {
    const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(in.size()));
    const int64_t got = ReadFully(source, in.data(), want);
    if (got <= 0) break;
    const size_t n = EncodeBlock(in.data(), static_cast<size_t>(got), out.data());
    dest.Write(out.data(), static_cast<int64_t>(n));
    left -= got;
  }
}

TIdEncoder3to4::TIdEncoder3to4(std::string_view codingTable, char fillChar)
    : FCodingTable(codingTable), FFillChar(fillChar) {
  if (FCodingTable.size() != 64) throw EArgumentException(u"Coding table must have 64 characters");
  for (size_t v = 0; v < FPairs.size(); ++v) {
    FPairs[v][0] = FCodingTable[v >> 6];
    FPairs[v][1] = FCodingTable[v & 63];
  }
}

size_t TIdEncoder3to4::InternalEncode(const uint8_t* in, size_t size, char* out) const {
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, FPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, FPairs[v & 0xFFF].data(), 2);
    o += 4;
  }
  const size_t rest = size - i;
  if (rest > 0) {
    const uint32_t b0 = in[i];
    const uint32_t b1 = rest > 1 ? in[i + 1] : 0;
    o[0] = FCodingTable[b0 >> 2];
    o[1] = FCodingTable[((b0 & 3) << 4) | (b1 >> 4)];
    o[2] = rest > 1 ? FCodingTable[(b1 & 15) << 2] : FFillChar;
    o[3] = FFillChar;
    o += 4;
  }
  return static_cast<size_t>(o - out);
}

TIdEncoderMIME::TIdEncoderMIME() : TIdEncoder3to4(kBase64Table, '=') {}

TIdMessageEncoder::~TIdMessageEncoder() = default;

size_t TIdMessageEncoderMIME::EncodeLines(const uint8_t* in, size_t size, char* out) {
  // The whole body passes through here: the line kernel has this encoder's alphabet and line
  // length built in, and a vector loop where the processor has one.
  static_assert(kLineBytes == 57 && kLineChars == 76);
  return TextKernels::Base64Lines(in, size, out);
}

namespace {

// The read loop of both body encoders: the whole of source, from its start, as base64 lines in
// pieces of kLinesPerPiece lines; each piece (lines ending in CR LF) goes to piece(text, size).
template <class Piece>
void EncodeBodyPieces(TStream& source, Piece&& piece) {
  source.SetPosition(0);
  std::vector<uint8_t> in(TIdMessageEncoderMIME::kLinesPerPiece *
                          TIdMessageEncoderMIME::kLineBytes);
  std::string out(TIdMessageEncoderMIME::EncodedLinesSize(in.size()), '\0');
  for (;;) {
    const int64_t got = ReadFully(source, in.data(), static_cast<int64_t>(in.size()));
    if (got <= 0) break;
    piece(out.data(),
          TIdMessageEncoderMIME::EncodeLines(in.data(), static_cast<size_t>(got), out.data()));
  }
}

}  // namespace

void TIdMessageEncoderMIME::Encode(TStream& source, TStream& dest) {
  EncodeBodyPieces(source,
                   [&](const char* text, size_t n) { dest.Write(text, static_cast<int64_t>(n)); });
}

void TIdMessageEncoderMIME::Encode(TStream& source, TStrings& dest) {
  EncodeBodyPieces(source, [&](const char* text, size_t n) {
    // Every line ends in CR LF; the lines themselves hold none.
    const std::string_view lines(text, n);
    for (size_t p = 0; p < n;) {
      const size_t e = lines.find('\r', p);
      dest.Add(AsciiToString(text + p, e - p));
      p = e + 2;
    }
  });
}

namespace {

int Base64Value(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

}  // namespace

bool DecodeBase64(std::u16string_view text, TIdBytes& bytes, TIdBase64Mode mode) {
  const bool strict = mode == TIdBase64Mode::Strict;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'=') {
      if (strict) {
        for (; i < text.size(); ++i)
          if (text[i] != u'=') return false;
        return true;
      }
      // Lenient: the rest of the line is padding or noise.
      while (i + 1 < text.size() && text[i + 1] != u'\n') ++i;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0) {
      if (strict) return false;
      continue;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return true;
}
