// SPDX-License-Identifier: MIT
#include "transport/IdGlobal.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SysUtils.h"
#include "transport/IdException.h"

namespace {

// Each row is checked in the encoding direction only, and the byte count must match as well as the
// bytes, so the table also pins GetByteCount for surrogate pairs, lone surrogates and characters
// an encoding cannot show.
TEST(IdGlobalTest, EncodingExamples) {
  const struct {
    const char* name;
    IIdTextEncoding enc;
    std::u16string text;
    TIdBytes bytes;
  } rows[] = {
      {"ASCII e-acute", IdTextEncoding_ASCII(), u"\u00E9", {0x3F}},
      {"8-bit e-acute", IdTextEncoding_8Bit(), u"\u00E9", {0xE9}},
      {"UTF-8 e-acute", IdTextEncoding_UTF8(), u"\u00E9", {0xC3, 0xA9}},
      {"ASCII nihon", IdTextEncoding_ASCII(), u"\u65E5\u672C", {0x3F, 0x3F}},
      {"8-bit nihon", IdTextEncoding_8Bit(), u"\u65E5\u672C", {0x3F, 0x3F}},
      {"UTF-8 nihon", IdTextEncoding_UTF8(), u"\u65E5\u672C", {0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC}},
      {"ASCII pair", IdTextEncoding_ASCII(), u"\U0001F600", {0x3F, 0x3F}},
      {"UTF-8 pair", IdTextEncoding_UTF8(), u"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}},
      {"UTF-8 lone surrogate",
       IdTextEncoding_UTF8(),
       std::u16string(1, char16_t(0xD800)),
       {0xEF, 0xBF, 0xBD}},
      {"UTF-16LE", IdTextEncoding_UTF16LE(), u"A\u65E5", {0x41, 0x00, 0xE5, 0x65}},
      {"UTF-16BE", IdTextEncoding_UTF16BE(), u"A\u65E5", {0x00, 0x41, 0x65, 0xE5}},
      {"UTF-7", IdTextEncoding_UTF7(), u"A\u65E5", {'A', '+', 'Z', 'e', 'U', '-'}},
      {"CP932", IdTextEncoding(uint16_t{932}), u"\u65E5", {0x93, 0xFA}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ToBytes(row.text, row.enc), row.bytes) << row.name;
    // GetByteCount must give exactly the length that ToBytes produces, since a caller may size its
    // buffer from it before converting.
    EXPECT_EQ(row.enc->GetByteCount(row.text), static_cast<int32_t>(row.bytes.size())) << row.name;
    // Empty input on either side gives empty output for every encoding in the table, the code page
    // and UTF-7 included.
    EXPECT_TRUE(ToBytes(u"", row.enc).empty()) << row.name;
    EXPECT_TRUE(BytesToString(TIdBytes{}, row.enc).empty()) << row.name;
  }
}

// The UTF-8 encoder writes into the caller's array with ASCII fast paths eight and four
// characters at a time: every mix of ASCII runs, line feeds, multi-byte characters and
// surrogates around those blocks must give the same bytes as the plain conversion (with each LF
// as CR LF in the variant that writes them so), and a short array its leading bytes.
TEST(IdGlobalTest, Utf8IntoAnArray) {
  // The pair and the lone halves are placed in the rows so that a surrogate falls just before,
  // inside or just after an eight- or four-character ASCII block.
  const std::u16string pair = u"\U0001F600";
  const std::u16string high(1, char16_t(0xD800)), low(1, char16_t(0xDC00));
  const std::u16string rows[] = {
      u"abc",
      u"abcd",
      u"abcdefgh\u00E9",
      u"\u00E9abcdefgh",
      u"abc\u65E5defghijk",
      u"abcdefg" + pair + u"hijklmn",
      u"abcdefg" + high,
      u"abcdefg" + high + u"abcdefgh",
      low + u"abcdefgh" + high + low,
      u"\u007F\u0080\u07FF\u0800\uFFFF" + pair + u"0123",
      u"abcdefgh\nijklmnop\n",
      u"\n\n\n\n\n\n\n\n\n\n\n",
      u"abcdefg\n\rhijklmnopqrstuvw\u00E9xyz\u0A0A\u0100\n",
      u"0123456789abcde\u65E5\n0123456\n" + pair + u"\r\n",
  };
  auto encoding = IdTextEncoding_UTF8();
  // The raw-array GetBytes and GetBytesLFAsCRLF are reached through the concrete UTF-8 class; the
  // ASSERT stops the test if the shared instance is of another type.
  auto* utf8 = dynamic_cast<TIdUTF8Encoding*>(encoding.get());
  ASSERT_NE(utf8, nullptr);
  for (const bool lfAsCRLF : {false, true}) {
    for (const std::u16string& text : rows) {
      std::u16string wanted;
      // The reference text has each LF expanded to CR LF when that variant is tested, so the plain
      // conversion gives the expected bytes; for example "a\n" becomes "a\r\n", three bytes.
      for (const char16_t c : text)
        wanted += lfAsCRLF && c == u'\n' ? u"\r\n" : std::u16string(1, c);
      const std::string want = Utf16ToUtf8(wanted);
      const TIdBytes wantBytes(want.begin(), want.end());
      SCOPED_TRACE(testing::Message() << want << (lfAsCRLF ? " (LF as CR LF)" : ""));
      // ToBytes has no LF-expanding form, so it is compared only in the plain pass.
      if (!lfAsCRLF) {
        EXPECT_EQ(ToBytes(text, encoding), wantBytes);
      }
      // Any shorter array: exactly the bytes that fit, nothing written past its end.
      for (size_t room = 0; room <= want.size(); ++room) {
        // One extra byte past the largest room is filled with a marker, so a write one byte beyond
        // room shows in the check below; a five-byte result is tried with room 0 through 5.
        TIdBytes out(want.size() + 1, 0xAA);
        const auto count = static_cast<int32_t>(text.size());
        const int32_t n =
            lfAsCRLF
                ? utf8->GetBytesLFAsCRLF(text.data(), count, out.data(), static_cast<int32_t>(room))
                : utf8->GetBytes(text.data(), count, out.data(), static_cast<int32_t>(room));
        // The count must equal room for every size, even one that ends inside a multi-byte
        // sequence, so the encoder writes the leading bytes of a cut character rather than
        // stopping before it.
        ASSERT_EQ(n, static_cast<int32_t>(room));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, wantBytes.begin()));
        EXPECT_EQ(out[room], 0xAA);
      }
    }
  }
}

TEST(IdGlobalTest, DecodingExamples) {
  // The same three bytes go through each decoder: ASCII gives one replacement character per byte,
  // 8-bit one character per byte, UTF-8 a single character.
  const TIdBytes nichi = {0xE6, 0x97, 0xA5};
  const struct {
    const char* name;
    IIdTextEncoding enc;
    TIdBytes bytes;
    std::u16string text;
  } rows[] = {
      {"ASCII", IdTextEncoding_ASCII(), nichi, u"\uFFFD\uFFFD\uFFFD"},
      {"8-bit", IdTextEncoding_8Bit(), nichi, u"\u00E6\u0097\u00A5"},
      {"UTF-8", IdTextEncoding_UTF8(), nichi, u"\u65E5"},
      {"UTF-8 truncated", IdTextEncoding_UTF8(), {'a', 0xE6, 0x97, 'b'}, u"a\uFFFDb"},
      {"UTF-16LE odd byte ignored", IdTextEncoding_UTF16LE(), {0x41, 0x00, 0x42}, u"A"},
      {"UTF-16BE", IdTextEncoding_UTF16BE(), {0x65, 0xE5}, u"\u65E5"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(BytesToString(row.bytes, row.enc), row.text) << row.name;
  }
  // BytesToStringRaw maps each byte to one character, as the 8-bit encoding does, with no encoding
  // argument.
  EXPECT_EQ(BytesToStringRaw(nichi), u"\u00E6\u0097\u00A5");
  EXPECT_EQ(BytesToString(nichi), u"\uFFFD\uFFFD\uFFFD");  // library default: ASCII
}

// Text indexes count from 1 and byte indexes from 0, and counts are clamped to what remains:
// ToBytes(s, 2, 3) takes two characters from the third, giving "cd"; a count of -1 takes all from
// index 3, "cdef"; 99 from index 5 gives "ef"; index 7 lies past the end and gives nothing.
TEST(IdGlobalTest, IndexRules) {
  const std::u16string s = u"abcdef";
  EXPECT_EQ(ToBytes(s, 2, 3), (TIdBytes{'c', 'd'}));
  EXPECT_EQ(ToBytes(s, -1, 3), (TIdBytes{'c', 'd', 'e', 'f'}));
  EXPECT_EQ(ToBytes(s, 99, 5), (TIdBytes{'e', 'f'}));
  EXPECT_TRUE(ToBytes(s, 2, 7).empty());
  EXPECT_TRUE(ToBytes(s, 0, 1).empty());
  EXPECT_EQ(ToBytes(u'\u00E9', IdTextEncoding_UTF8()), (TIdBytes{0xC3, 0xA9}));
  const TIdBytes b = {'a', 'b', 'c', 'd'};
  // Bytes are indexed from 0: from index 1, two bytes give "bc"; from index 4, the end, nothing;
  // BytesToStringRaw clamps the count 5 at index 3 to the single "d".
  EXPECT_EQ(BytesToString(b, 1, 2), u"bc");
  EXPECT_EQ(BytesToString(b, 2), u"cd");
  EXPECT_EQ(BytesToString(b, 4), u"");
  EXPECT_EQ(BytesToStringRaw(b, 3, 5), u"d");
}

TEST(IdGlobalTest, IndexAndCountErrors) {
  const IIdTextEncoding enc = IdTextEncoding_ASCII();
  const std::u16string s = u"abc";
  // Any Exception is turned into its message, and a call that throws nothing yields a text no
  // expected message matches, so the comparison reports it.
  auto message = [](auto&& f) -> std::u16string {
    try {
      f();
    } catch (const Exception& e) {
      return e.Message();
    }
    return u"no exception";
  };
  // Index 0 is out of range because text indexes start at 1.
  EXPECT_EQ(message([&] { enc->GetBytes(s, 0, 1); }), u"文字インデックスが範囲外です (0)");
  EXPECT_EQ(message([&] { enc->GetBytes(s, 2, 3); }), u"カウントが無効です (3)");
  EXPECT_EQ(message([&] { enc->GetByteCount(s, 1, -1); }), u"カウントが無効です (-1)");
  TIdBytes target(2);
  EXPECT_EQ(message([&] { enc->GetBytes(s, 1, 2, target, 3); }),
            u"ターゲット インデックスが無効です (3)");
  // Three bytes cannot fit in the two-byte target from index 0; this is reported as an invalid
  // target array, not as a count error.
  EXPECT_EQ(message([&] { enc->GetBytes(s, 1, 3, target, 0); }), u"ターゲット配列が無効です");
  EXPECT_EQ(message([&] { enc->GetString(nullptr, 2); }), u"ソース配列が無効です");
  // Two characters from index 2 fit the two-byte target exactly, and the call returns the number
  // of bytes written.
  EXPECT_EQ(enc->GetBytes(s, 2, 2, target, 0), 2);
  EXPECT_EQ(target, (TIdBytes{'b', 'c'}));
}

// Known code pages map to the same shared instances the named factories return, while code page
// 932 gives a new object on each call, so the two handles differ.
TEST(IdGlobalTest, SharedInstancesAndFactories) {
  EXPECT_EQ(IdTextEncoding(uint16_t{20127}), IdTextEncoding_ASCII());
  EXPECT_EQ(IdTextEncoding(uint16_t{65001}), IdTextEncoding_UTF8());
  EXPECT_EQ(IdTextEncoding(uint16_t{1200}), IdTextEncoding_UTF16LE());
  EXPECT_EQ(IdTextEncoding(uint16_t{1201}), IdTextEncoding_UTF16BE());
  EXPECT_EQ(IdTextEncoding(uint16_t{65000}), IdTextEncoding_UTF7());
  EXPECT_NE(IdTextEncoding(uint16_t{932}), IdTextEncoding(uint16_t{932}));
  EXPECT_EQ(IdTextEncoding(encIdDefault), IdTextEncoding_ASCII());
  EXPECT_EQ(IdTextEncoding(encUTF8), IdTextEncoding_UTF8());
  EXPECT_EQ(IdTextEncoding(enc8Bit), IdTextEncoding_8Bit());
  // An unknown encoding type falls back to the OS default, whereas an unknown code page below
  // throws.
  EXPECT_EQ(IdTextEncoding(static_cast<IdTextEncodingType>(42)), IdTextEncoding_OSDefault());
  IIdTextEncoding e;
  EnsureEncoding(e, enc8Bit);
  EXPECT_EQ(e, IdTextEncoding_8Bit());
  // iif gives the first of its two handles that is set, and when neither is, the encoding of the
  // given type.
  EXPECT_EQ(iif({}, {}, encASCII), IdTextEncoding_ASCII());
  EXPECT_EQ(iif({}, IdTextEncoding_UTF8(), encASCII), IdTextEncoding_UTF8());
  try {
    IdTextEncoding(uint16_t{12345});
    FAIL() << "unknown page accepted";
  } catch (const EIdException& ex) {
    EXPECT_EQ(ex.Message(), u"コードページが無効です (12345)");
  }
}

// The largest counts are what a caller sizes its buffer with before converting: no text of a
// given length may need more bytes, and no bytes of a given length may give more characters,
// whatever they hold (pairs, lone surrogates, bytes that are no valid sequence, a cut
// sequence at the end).
TEST(IdGlobalTest, MaxCountsBoundEveryConversion) {
  const struct {
    const char* name;
    IIdTextEncoding enc;
  } encodings[] = {
      {"ASCII", IdTextEncoding_ASCII()},        {"8-bit", IdTextEncoding_8Bit()},
      {"UTF-8", IdTextEncoding_UTF8()},         {"UTF-16LE", IdTextEncoding_UTF16LE()},
      {"UTF-16BE", IdTextEncoding_UTF16BE()},   {"UTF-7", IdTextEncoding_UTF7()},
      {"1252", IdTextEncoding(uint16_t{1252})},
  };
  // Characters of every kind an encoder treats apart, and bytes of every kind a decoder does.
  const std::u16string charKinds = {u'a',   u'+',   u'-',   u'~',   u'\\',  0x00E9,
                                    0x07FF, 0x0800, 0x65E5, 0xFFFF, 0xD83D, 0xDE00};
  const TIdBytes byteKinds = {0x00, 0x41, 0x2B, 0x2D, 0x7F, 0x80, 0xBF, 0xC2, 0xE6, 0xF0, 0xFF};
  // A fixed seed makes every run draw the same samples, so a failing sample number can be run
  // again.
  std::mt19937 random(20261213);
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.name);
    for (int sample = 0; sample < 400; ++sample) {
      // Lengths cycle from 0 to 39, each ten times over the 400 samples, so a count of zero is
      // bounded too.
      const size_t length = static_cast<size_t>(sample % 40);
      std::u16string text(length, u' ');
      for (char16_t& c : text) c = charKinds[random() % charKinds.size()];
      const auto chars = static_cast<int32_t>(text.size());
      // The bound is checked against both the counting call and the real conversion, which are
      // separate paths and could disagree.
      const int32_t maxBytes = e.enc->GetMaxByteCount(chars);
      EXPECT_LE(e.enc->GetByteCount(text.data(), chars), maxBytes) << sample;
      EXPECT_LE(static_cast<int32_t>(ToBytes(text, e.enc).size()), maxBytes) << sample;

      TIdBytes bytes(length);
      // The drawn bytes need not form valid sequences; the bound must hold for any mix.
      for (uint8_t& b : bytes) b = byteKinds[random() % byteKinds.size()];
      const auto byteCount = static_cast<int32_t>(bytes.size());
      const int32_t maxChars = e.enc->GetMaxCharCount(byteCount);
      EXPECT_LE(e.enc->GetCharCount(bytes.data(), byteCount), maxChars) << sample;
      EXPECT_LE(static_cast<int32_t>(BytesToString(bytes, e.enc).size()), maxChars) << sample;
    }
  }
}

TEST(IdGlobalTest, Preambles) {
  EXPECT_EQ(IdTextEncoding_UTF8()->GetPreamble(), (TIdBytes{0xEF, 0xBB, 0xBF}));
  EXPECT_EQ(IdTextEncoding_UTF16BE()->GetPreamble(), (TIdBytes{0xFE, 0xFF}));
  // ASCII has no preamble and is single-byte, as is code page 1252, while UTF-8 is not.
  EXPECT_TRUE(IdTextEncoding_ASCII()->GetPreamble().empty());
  EXPECT_TRUE(IdTextEncoding_ASCII()->IsSingleByte());
  EXPECT_FALSE(IdTextEncoding_UTF8()->IsSingleByte());
  EXPECT_TRUE(IdTextEncoding(uint16_t{1252})->IsSingleByte());
}

}  // namespace
