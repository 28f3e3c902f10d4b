// SPDX-License-Identifier: MIT
#include "mail/IdCoderHeader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string Rep(std::u16string_view s, int n) {
  std::u16string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// One full UTF-8 B word of fifteen U+3042 characters: 10 prefix characters, 15 × 4 base64
// characters (45 bytes) and the 2-character end make 72, as checked below. A sixteenth character
// would make 76, over the 75 a word may hold.
const std::u16string kA15 = u"=?UTF-8?B?" + Rep(u"44GC", 15) + u"?=";

// Known names map to their encodings, and anything unknown, empty or UNICODE-1-1 falls back to the
// 8-bit one. The Shift_JIS and KOI8-R byte values checked here come back in the encoded-word tests
// below.
TEST(CharsetTest, CharsetToEncodingFallsBackTo8Bit) {
  EXPECT_EQ(CharsetToEncoding(u"UTF-8"), IdTextEncoding_UTF8());
  EXPECT_EQ(CharsetToEncoding(u"us-ascii"), IdTextEncoding_ASCII());
  for (const char16_t* name : {u"", u"no-such-charset", u"UNICODE-1-1"})
    EXPECT_EQ(CharsetToEncoding(name), IdTextEncoding_8Bit())
        << testing::PrintToString(std::u16string(name));
  EXPECT_EQ(ToBytes(u"\u65E5\u672C", CharsetToEncoding(u"Shift_JIS")),
            (TIdBytes{0x93, 0xFA, 0x96, 0x7B}));
  EXPECT_EQ(ToBytes(u"\u0416", CharsetToEncoding(u"KOI8-R")), (TIdBytes{0xF6}));
}

TEST(EncodeHeaderTest, WordsRunsAndLimits) {
  struct Case {
    const char* what;
    std::u16string text;
    char16_t encoding;
    std::u16string expected;
  };
  const std::u16string a = u"\u3042";  // three UTF-8 bytes
  // In "never inside a character" the text is 46 bytes. Encoding all of them would take 64 base64
  // characters and a 76-character word, so the fifteenth U+3042 moves whole to the second word.
  // That leaves 43 bytes in the first word, rather than a cut after 45 that would split a
  // character.
  const Case cases[] = {
      {"empty", u"", u'B', u""},
      {"one word", u"テスト", u'B', u"=?UTF-8?B?44OG44K544OI?="},
      {"plain words stay plain", u"Report テスト done", u'B',
       u"Report =?UTF-8?B?44OG44K544OI?= done"},
      {"a run takes the space between its words", u"テスト テスト", u'B',
       u"=?UTF-8?B?44OG44K544OIIOODhuOCueODiA==?="},
      {"blanks around a run stay outside", u"  テスト  ", u'B', u"  =?UTF-8?B?44OG44K544OI?=  "},
      {"ASCII passes unchanged, = and ? included", u"a=b? c", u'B', u"a=b? c"},
      {"text that looks encoded is encoded again", u"see =?UTF-8?B?44OG?= here", u'B',
       u"see =?UTF-8?B?PT9VVEYtOD9CPzQ0T0c/PQ==?= here"},
      {"15 three-byte characters fill one word", Rep(a, 15), u'B', kA15},
      {"16 split after 15", Rep(a, 16), u'B', kA15 + u"\r\n =?UTF-8?B?44GC?="},
      {"never inside a character", u"a" + Rep(a, 15), u'B',
       u"=?UTF-8?B?YeOBguOBguOBguOBguOBguOBguOBguOBguOBguOBguOBguOBguOBguOBgg==?=\r\n "
       u"=?UTF-8?B?44GC?="},
      {"Q", u"テ テ", u'Q', u"=?UTF-8?Q?=E3=83=86_=E3=83=86?="},
      {"Q escapes = ? _ and keeps the rest", u"テ a=b?c_d", u'Q', u"=?UTF-8?Q?=E3=83=86?= a=b?c_d"},
      {"8 gives the bytes", u"テ x", u'8', u"\u00E3\u0083\u0086 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EncodeHeader(c.text, u"", c.encoding, u"UTF-8"), c.expected);
  }
  EXPECT_EQ(kA15.size(), 72u);
}

TEST(EncodeHeaderTest, QuotedPrintableWordsStayWithin75) {
  const std::u16string text = Rep(u"\u3042", 40);
  // Each U+3042 takes nine Q characters (three =XX escapes), and a word has 12 characters of
  // frame. So a 75-character word holds at most seven characters (63 / 9), and forty of them need
  // several words.
  const std::u16string out = EncodeHeader(text, u"", u'Q', u"UTF-8");
  size_t p = 0, words = 0;
  std::u16string joined;
  while (p < out.size()) {
    size_t e = out.find(u"\r\n ", p);
    if (e == std::u16string::npos) e = out.size();
    const std::u16string word = out.substr(p, e - p);
    EXPECT_LE(word.size(), 75u);
    EXPECT_EQ(word.substr(word.size() - 2), u"?=");
    // Each word holds whole characters: nine escapes per character.
    EXPECT_EQ((word.size() - 12) % 9, 0u) << testing::PrintToString(word);
    ++words;
    // Skips the CR LF and space that fold one word from the next; after the last word p passes the
    // end and the loop stops.
    p = e + 3;
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(DecodeHeader(out), text);
}

TEST(EncodeHeaderTest, OtherCharsets) {
  // Single-byte page: one byte per character.
  EXPECT_EQ(EncodeHeader(u"Ж", u"", u'B', u"KOI8-R"), u"=?KOI8-R?B?9g==?=");
  // Shift_JIS: a piece never ends between the two bytes of a character.
  const std::u16string sjis = EncodeHeader(Rep(u"\u65E5", 23), u"", u'B', u"Shift_JIS");
  // Twenty-three two-byte characters are 46 bytes, or 64 base64 characters, which is 80 with the
  // frame and too many for one word, so a break must exist.
  const size_t brk = sjis.find(u"\r\n ");
  ASSERT_NE(brk, std::u16string::npos);
  EXPECT_EQ(DecodeHeader(sjis), Rep(u"\u65E5", 23));
  // 75 - 14 - 2 = 59 -> 14 groups, 42 bytes: 21 characters in the first word.
  EXPECT_EQ(DecodeHeader(sjis.substr(0, brk)), Rep(u"\u65E5", 21));
}

TEST(EncodeHeaderTest, StatefulCharsetsCutBetweenCharacters) {
  // A stateful page shifts in and out of its double-byte or base64 mode; every encoded word
  // must still read on its own and hold whole characters. (UTF-7 is plain ASCII, so only a
  // special makes its words encoded.)
  const struct {
    const char16_t* charset;
    char16_t encoding;
    std::u16string text;
    const char16_t* specials;
  } cases[] = {
      {u"ISO-2022-JP", u'B', Rep(u"\u65E5\u672C", 20), u""},
      {u"ISO-2022-JP", u'Q', Rep(u"\u65E5\u672C", 12), u""},
      {u"ISO-2022-JP", u'B', u"abc " + Rep(u"\u65E5a\u672C", 10) + u" xyz", u""},
      {u"UTF-7", u'B', Rep(u"\u65E5\u672C.", 20), u"."},
      {u"UTF-7", u'Q', u"x" + Rep(u"\u3042", 30) + u"+y.", u"."},
  };
  // Each case is checked twice: the whole output must decode, and every folded piece must also
  // decode on its own.
  for (const auto& c : cases) {
    const std::u16string out = EncodeHeader(c.text, c.specials, c.encoding, c.charset);
    SCOPED_TRACE(testing::PrintToString(std::string(out.begin(), out.end())));
    EXPECT_EQ(DecodeHeader(out), c.text);
    std::u16string joined;
    size_t p = 0, words = 0;
    while (p < out.size()) {
      size_t e = out.find(u"\r\n ", p);
      if (e == std::u16string::npos) e = out.size();
      const std::u16string word = out.substr(p, e - p);
      // A piece can carry plain text before its encoded word, as in the "abc " case, so the length
      // is measured from "=?" to the last "?=".
      const size_t w = word.find(u"=?");
      ASSERT_NE(w, std::u16string::npos);
      EXPECT_LE(word.rfind(u"?=") + 2 - w, 75u);
      joined += DecodeHeader(word);
      ++words;
      p = e + 3;
    }
    EXPECT_GT(words, 1u);
    // The pieces, decoded apart and then joined, must equal the text, so no character may be split
    // across a break.
    EXPECT_EQ(joined, c.text);
  }
}

TEST(EncodeHeaderTest, LineBreaksNeverStayBare) {
  // The header block cuts its entries at line breaks: one left bare would start a header line
  // of its own ("Bcc: ...") or end the block early.
  const char16_t* const cases[] = {
      u"Report\r\nBcc: someone@example.org",
      u"plain\nline",
      u"\u3042\rx y",
      u"\r\nleading",
      u"trailing\r\n",
      u"\r\n",
      u"a b \r\n\t c d",
      u"x \u65E5\u672C\r\n",
  };
  // Every text is run through both B and Q. Each must decode back to itself and leave no bare CR
  // or LF outside the encoded words.
  for (const char16_t* text : cases) {
    for (const char16_t e : {u'B', u'Q'}) {
      const std::u16string out = EncodeHeader(text, u"", e, u"UTF-8");
      SCOPED_TRACE(testing::PrintToString(std::string(out.begin(), out.end())));
      EXPECT_EQ(DecodeHeader(out), text);
      // Outside the encoded words only the CR LF + space between two of them.
      std::u16string outside;
      for (size_t p = 0; p < out.size();) {
        const size_t w = out.find(u"=?UTF-8?", p);
        outside += out.substr(p, w == std::u16string::npos ? w : w - p);
        if (w == std::u16string::npos) break;
        // The end marker is searched from after "=?UTF-8?B?" or "=?UTF-8?Q?". A Q word that opens
        // with an escape such as "?=E3" would otherwise be taken as ending there.
        p = out.find(u"?=", w + 10) + 2;
      }
      for (size_t i = 0; i < outside.size(); ++i) {
        if (outside[i] == u'\r') {
          // A CR outside the words is allowed only as the start of a fold. Its LF is skipped with
          // it, so any other LF fails the check below.
          EXPECT_EQ(outside.substr(i, 3), u"\r\n ");
          ++i;
        } else {
          EXPECT_NE(outside[i], u'\n');
        }
      }
    }
  }
}

// Unknown encodings and bad base64 stay as written, and lower-case charset and encoding letters
// are accepted. Q's underscore becomes a space, and the blank between two adjacent encoded words
// is dropped, as the "a テス b" row shows.
TEST(EncodeHeaderTest, DecodeHeaderReadsWords) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"=?UTF-8?B?44OG44K544OI?=", u"テスト"},
      {u"a =?UTF-8?B?44OG?= =?UTF-8?Q?=E3=82=B9?= b", u"a テス b"},
      {u"=?utf-8?q?a_b?=", u"a b"},
      {u"=?UTF-8?X?abc?=", u"=?UTF-8?X?abc?="},
      {u"=?UTF-8?B?not base64!?=", u"=?UTF-8?B?not base64!?="},
      {u"no words", u"no words"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DecodeHeader(in), out);
}

// Besides the text, each case checks the item's Name afterwards. Asking for the address on a
// nameless item writes that address into Name.
TEST(EncodeAddressTest, ItemsAndLists) {
  struct Case {
    const char* what;
    const char16_t* name;
    bool useAddress;
    std::u16string expected;
    const char16_t* nameAfter;
  };
  const Case cases[] = {
      {"ASCII name is quoted", u"RoZivedu3", false, u"\"RoZivedu3\" <a@b.c>", u"RoZivedu3"},
      {"quote and backslash escaped", u"a\"b\\c", false, u"\"a\\\"b\\\\c\" <a@b.c>", u"a\"b\\c"},
      {"TAB goes through EncodeHeader unchanged, unquoted", u"a\tb", false, u"a\tb <a@b.c>",
       u"a\tb"},
      {"non-ASCII name: words with specials are encoded too", u"テスト, Inc.", false,
       u"=?UTF-8?B?44OG44K544OILCBJbmMu?= <a@b.c>", u"テスト, Inc."},
      {"non-ASCII word then plain word", u"テスト Team", false,
       u"=?UTF-8?B?44OG44K544OI?= Team <a@b.c>", u"テスト Team"},
      {"From without a name takes the address", u"", true, u"\"a@b.c\" <a@b.c>", u"a@b.c"},
      {"To without a name is the bare address", u"", false, u"a@b.c", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TIdEMailAddressItem item(c.name, u"a@b.c");
    EXPECT_EQ(EncodeAddressItem(item, u'B', u"UTF-8", c.useAddress), c.expected);
    EXPECT_EQ(item.Name, c.nameAfter);
  }
  TIdEMailAddressList list;
  EXPECT_EQ(EncodeAddress(list, u'B', u"UTF-8"), u"");
  list.SetEMailAddresses(u"Ann <ann@x.y>, bob@x.y");
  EXPECT_EQ(EncodeAddress(list, u'B', u"UTF-8"), u"\"Ann\" <ann@x.y>, bob@x.y");
  EXPECT_EQ(EncodeAddress(list, u'B', u"UTF-8", true), u"\"Ann\" <ann@x.y>, \"bob@x.y\" <bob@x.y>");
}

// A coder that claims only X-FIXED. Its output, "ok", differs from the hook's and the generic
// coder's, so the test can tell which one answered.
class FixedCoder : public TIdHeaderCoder {
 public:
  bool CanHandle(std::u16string_view charset) const override { return charset == u"X-FIXED"; }
  bool Encode(std::u16string_view, std::u16string_view, TIdBytes& bytes) const override {
    bytes = {'o', 'k'};
    return true;
  }
};

TEST(HeaderCoderListTest, LookupOrderAndMissingCoder) {
  static const FixedCoder fixed;
  TIdHeaderCoderList list;
  // An empty list with no hook installed throws, and the message names the charset in quotes.
  try {
    list.EncodeData(u"X-FIXED", u"abc");
    FAIL() << "no coder, no hook: must raise";
  } catch (const EIdHeaderEncodeError& e) {
    EXPECT_EQ(e.Message(),
              u"文字セット \"X-FIXED\" を使ってヘッダー データをエンコードできませんでした");
  }
  // The process-wide hook answers when no coder handles the charset. It is cleared again so later
  // tests do not see it.
  GHeaderEncodingNeeded = [](std::u16string_view, std::u16string_view, TIdBytes& b) {
    b = {'h'};
    return true;
  };
  EXPECT_EQ(list.EncodeData(u"X-FIXED", u"abc"), TIdBytes{'h'});
  GHeaderEncodingNeeded = nullptr;

  list.Add(TIdHeaderCoderGeneric::Instance());
  list.Add(fixed);
  // Adding the same coder a second time leaves the count at two.
  list.Add(fixed);
  EXPECT_EQ(list.Count(), 2);
  // X-FIXED resolves to the fixed coder although the generic one was added first, while UTF-8 goes
  // to the generic one.
  EXPECT_EQ(list.ByCharSet(u"X-FIXED"), &fixed);
  EXPECT_EQ(list.ByCharSet(u"UTF-8"), &TIdHeaderCoderGeneric::Instance());
  EXPECT_EQ(list.EncodeData(u"X-FIXED", u"abc"), (TIdBytes{'o', 'k'}));
  // The process-wide registry serves every name through the generic coder.
  EXPECT_EQ(HeaderCoderByCharSet(u"no-such-charset"), &TIdHeaderCoderGeneric::Instance());
  EXPECT_EQ(EncodeHeaderData(u"UTF-8", u"é"), (TIdBytes{0xC3, 0xA9}));
  // An unknown charset encodes é as the single byte 0xE9, the 8-bit fallback also seen in
  // CharsetToEncoding.
  EXPECT_EQ(EncodeHeaderData(u"no-such-charset", u"é"), (TIdBytes{0xE9}));
}

}  // namespace
