// SPDX-License-Identifier: MIT
#include "base/Utf8PieceDecoder.h"

#include <gtest/gtest.h>

#include <string>

#include "base/SysUtils.h"

namespace {

// Bytes cut into three pieces anywhere decode as the bytes joined: strict, to the same text or
// to the same failure; lenient, to what Utf8ToUtf16 gives for the whole. The cuts fall inside
// sequences, between a cut sequence and a byte that cannot continue it, and after a sequence
// whose second byte is out of its lead's range.
TEST(TUtf8PieceDecoderTest, PiecesDecodeAsTheBytesJoined) {
  const std::string cases[] = {
      "a\xE3\x83\x90\xE3\x82\xB0z",        // kana
      "\xF0\x9F\x90\x9B\xF0\x9F\x90\x9B",  // 4-byte sequences back to back
      "\xE3\x83x",                         // cut sequence, then ASCII
      "\xE3\x83\xE3\x83\x90",              // cut sequence, then a lead byte
      "\xF0\x9F\x90\x9B\x80",              // a whole sequence, then a stray continuation
      "\xE0\x80\xAF",                      // overlong: E0's second byte below A0
      "\xED\xA0\x80",                      // a surrogate
      "\xF4\x90\x80\x80",                  // above U+10FFFF
      "\xC0\xAF\xF5\xFF",                  // bytes that start nothing
      "ok\xE3\x83",                        // cut off by the end
  };
  for (const std::string& bytes : cases) {
    std::u16string strictWhole;
    const bool wellFormed = TryUtf8ToUtf16Strict(bytes, strictWhole);
    const std::u16string lenientWhole = Utf8ToUtf16(bytes);
    for (size_t cut1 = 0; cut1 <= bytes.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= bytes.size(); ++cut2) {
        SCOPED_TRACE(testing::PrintToString(bytes) + " cut at " + std::to_string(cut1) + ", " +
                     std::to_string(cut2));
        const std::string_view all(bytes);
        const auto decode = [&](bool strict) {
          TUtf8PieceDecoder decoder(strict);
          std::u16string text;
          decoder.Decode(all.substr(0, cut1), text);
          decoder.Decode(all.substr(cut1, cut2 - cut1), text);
          decoder.Decode(all.substr(cut2), text);
          decoder.Finish(text);
          return text;
        };
        EXPECT_EQ(decode(false), lenientWhole);
        if (wellFormed)
          EXPECT_EQ(decode(true), strictWhole);
        else
          EXPECT_THROW(decode(true), EEncodingError);
      }
    }
  }
}

// A piece that ends inside a sequence leaves it pending until the sequence is completed.
TEST(TUtf8PieceDecoderTest, ASequenceCutByThePieceIsPending) {
  TUtf8PieceDecoder decoder(true);
  std::u16string text;
  decoder.Decode("a\xF0\x9F", text);
  EXPECT_TRUE(decoder.Pending());
  decoder.Decode("\x90", text);
  EXPECT_TRUE(decoder.Pending());
  decoder.Decode("\x9B", text);
  EXPECT_FALSE(decoder.Pending());
  EXPECT_EQ(text, u"a\U0001F41B");
}

}  // namespace
