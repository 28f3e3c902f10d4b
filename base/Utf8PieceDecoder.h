// SPDX-License-Identifier: MIT
// UTF-8 that arrives in pieces (a file read a megabyte at a time), decoded strictly (loading a
// report marked as UTF-8) or leniently (the UTF-8 code page).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length of the sequence a byte starts: 1 for ASCII, 2 to 4 for a lead byte, 0 for any other.
size_t Utf8SequenceLength(unsigned char lead);

// Bytes at the end of a UTF-8 piece that may start a sequence the piece does not complete: a
// lead byte and the continuation bytes after it, fewer than the lead asks for.
size_t Utf8CutTail(std::string_view bytes);

// Decodes UTF-8 in pieces: the text of all pieces together is what decoding the bytes joined
// gives. A sequence cut by the end of a piece waits for the next one. Strict, any ill-formed
// sequence (also one cut off by the end of the text) raises EEncodingError with
// kNoMappingMessage; lenient, each maximal ill-formed part becomes U+FFFD, as Utf8ToUtf16 does.
class TUtf8PieceDecoder {
 public:
  explicit TUtf8PieceDecoder(bool strict) : strict_(strict) {}
  // Appends the text of bytes to out.
  void Decode(std::string_view bytes, std::u16string& out);
  // Appends what the end of the bytes still gives: U+FFFD for a sequence cut off, when lenient.
  void Finish(std::u16string& out);
  // Whether the last piece ended inside a sequence, whose start then waits for the next.
  bool Pending() const { return !pending_.empty(); }

 private:
  void AppendRuns(std::string_view bytes, std::u16string& out) const;

  bool strict_;
  std::string pending_;  // the start of a sequence cut by the end of the last piece
};
