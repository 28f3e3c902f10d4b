// SPDX-License-Identifier: MIT
// Base64 (RFC 4648 alphabet, "=" padding): the encoder used for AUTH strings and encoded words,
// and the message encoder that lays a body out as 76-character lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "base/LineList.h"
#include "platform/Streams.h"
#include "transport/IdGlobal.h"

// Base of the encoders: every entry point reduces to encoding bytes of a stream.
class TIdEncoder {
 public:
  virtual ~TIdEncoder();

  // The encoding of the text's bytes in encoding (the 8-bit encoding when none: one byte per
  // character), as one string with no line breaks; empty for an empty text.
  std::u16string Encode(std::u16string_view text, IIdTextEncoding encoding = {}) const;
  // The encoding of the next count bytes of stream from its position (all remaining bytes
  // when count is negative or larger), advancing the position; empty when none are left.
  std::u16string Encode(TStream& stream, int64_t count = -1) const;
  std::u16string EncodeBytes(const std::vector<uint8_t>& bytes) const;
  // Encodes count bytes of source (see above) and writes the ASCII text to dest.
  void Encode(TStream& source, TStream& dest, int64_t count = -1) const;

 protected:
  // Encodes one block of bytes; size is a multiple of the encoder's group size except for the
  // last block. Returns the number of characters written to out.
  virtual size_t EncodeBlock(const uint8_t* in, size_t size, char* out) const = 0;
  // Largest output for size input bytes.
  virtual size_t EncodedSize(size_t size) const = 0;
  // Input block size used by the stream forms; a multiple of the group size.
  virtual size_t BlockSize() const = 0;
};

// Encoders that turn each group of 3 bytes into 4 characters of a 64-character table.
class TIdEncoder3to4 : public TIdEncoder {
 public:
  TIdEncoder3to4(std::string_view codingTable, char fillChar);

  // Encodes size bytes into out (4 * ceil(size / 3) characters); returns that count.
  size_t InternalEncode(const uint8_t* in, size_t size, char* out) const;

 protected:
  size_t EncodeBlock(const uint8_t* in, size_t size, char* out) const override {
    return InternalEncode(in, size, out);
  }
  size_t EncodedSize(size_t size) const override { return (size + 2) / 3 * 4; }
  size_t BlockSize() const override { return size_t{3} * 16384; }

 private:
  std::string FCodingTable;
  char FFillChar;
  // Two output characters for every 12-bit input value: halves the table look-ups.
  std::array<std::array<char, 2>, 4096> FPairs;
};

// Base64 with the RFC 4648 alphabet.
class TIdEncoderMIME : public TIdEncoder3to4 {
 public:
  TIdEncoderMIME();
};

// How the base64 decoder treats text that is not pure base64.
enum class TIdBase64Mode {
  // Alphabet characters, then nothing but "=" padding; anything else makes the text invalid.
  Strict,
  // Characters outside the alphabet are skipped (a server's prompt may carry blanks), and "="
  // ends the data up to the next line break; never invalid.
  Lenient,
};

// Appends the bytes of base64 text (RFC 4648 alphabet) to bytes; a trailing part shorter than
// a byte is dropped. False when the text is not valid in the mode (bytes then hold the part
// decoded so far).
bool DecodeBase64(std::u16string_view text, TIdBytes& bytes,
                  TIdBase64Mode mode = TIdBase64Mode::Strict);

// Message body encoders turn a byte stream into text lines.
class TIdMessageEncoder {
 public:
  virtual ~TIdMessageEncoder();
  // Encodes the whole of source (from its start) into lines appended to dest.
  virtual void Encode(TStream& source, TStrings& dest) = 0;
  // The same lines as ASCII bytes, each followed by CR LF, written to dest in pieces.
  virtual void Encode(TStream& source, TStream& dest) = 0;
};

// Base64 body lines: each 57-byte chunk of the body gives one 76-character line.
class TIdMessageEncoderMIME : public TIdMessageEncoder {
 public:
  static constexpr size_t kLineBytes = 57;
  static constexpr size_t kLineChars = 76;
  // Lines per piece written by the stream form: 210 lines of 78 bytes fill just under 16 KB.
  static constexpr size_t kLinesPerPiece = 210;

  void Encode(TStream& source, TStrings& dest) override;
  void Encode(TStream& source, TStream& dest) override;

  // Encodes size bytes as lines of 76 characters, each followed by CR LF (the last line
  // shorter); out must hold EncodedLinesSize(size) bytes. Returns the number written.
  static size_t EncodeLines(const uint8_t* in, size_t size, char* out);
  static size_t EncodedLinesSize(size_t size) {
    const size_t lines = (size + kLineBytes - 1) / kLineBytes;
    return (size + 2) / 3 * 4 + 2 * lines;
  }
};
