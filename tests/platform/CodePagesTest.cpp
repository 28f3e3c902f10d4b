// SPDX-License-Identifier: MIT
#include "platform/CodePages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/SysUtils.h"

namespace {

struct RoundTripCase {
  uint32_t page;
  std::u16string text;
  std::string bytes;
};

TEST(CodePagesTest, ConvertsBothWaysForTheWirePages) {
  const RoundTripCase cases[] = {
      {65001, u"日本語 a", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E a"},
      {932, u"日本", "\x93\xFA\x96\x7B"},
      {1252, u"caf\u00E9 \u20AC", "caf\xE9 \x80"},
      {28591, u"\u00FF\u0080", "\xFF\x80"},
      {20127, u"plain", "plain"},
      {50220, u"a日b", "a\x1B$BF|\x1B(Bb"},
      {65000, u"a+日", "a+-+ZeU-"},
      {1200, u"A日", std::string("A\0\xE5\x65", 4)},
      {1201, u"A日", std::string("\0A\x65\xE5", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(WideToMultiByte(c.page, c.text), c.bytes);
    EXPECT_EQ(MultiByteToWide(c.page, c.bytes), c.text);
  }
}

struct LenientCase {
  uint32_t page;
  std::u16string text;  // what the wide side holds
  std::string bytes;    // what encoding it gives
};

TEST(CodePagesTest, UnmappableCharactersBecomeTheDefaultCharacter) {
  const LenientCase cases[] = {
      {20127, u"a日b", "a?b"},
      {28591, u"\u20AC", "?"},
      {932, u"x\U0001F600y", "x?y"},  // a surrogate pair is one character
      {1252, std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b"},
      {50220, u"日\u00E9", "\x1B$BF|\x1B(B?"},  // back to ASCII before the "?"
      {65001, std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(WideToMultiByte(c.page, c.text), c.bytes);
  }
}

TEST(CodePagesTest, InvalidBytesBecomeReplacementCharacters) {
  const LenientCase cases[] = {
      {20127, u"a\uFFFDb",
       "a\x80"
       "b"},
      {932, u"\u65E5\uFFFD", "\x93\xFA\x93"},  // lead byte cut off by the end
      {65001, u"ok\uFFFD", "ok\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(MultiByteToWide(c.page, c.bytes), c.text);
  }
}

TEST(CodePagesTest, PageInformation) {
  CodePageInfo info{};
  ASSERT_TRUE(GetCodePageInfo(932, info));
  EXPECT_EQ(info.codePage, 932u);
  EXPECT_EQ(info.maxCharSize, 2);
  ASSERT_TRUE(GetCodePageInfo(1252, info));
  EXPECT_EQ(info.maxCharSize, 1);
  ASSERT_TRUE(GetCodePageInfo(0, info));
  EXPECT_EQ(info.codePage, GetACP());
  EXPECT_FALSE(GetCodePageInfo(4242, info));
  EXPECT_THROW(MultiByteToWide(4242, "x"), EEncodingError);
}

// GetACP is computed once per process, so the locale is varied in child processes.
TEST(CodePagesTest, AnsiPageFollowsTheLocaleCharset) {
  const struct {
    const char* lcAll;
    uint32_t page;
  } cases[] = {{"C", 65001}, {"POSIX", 65001}, {"C.UTF-8", 65001}, {"no_SUCH.locale", 65001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lcAll);
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
          setenv("LC_ALL", c.lcAll, 1);
          std::exit(GetACP() == c.page ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// Text that arrives in pieces decodes as the pieces joined, wherever they are cut: inside a
// double-byte character, inside an escape sequence of a page with shift states, at an invalid
// byte, and at a character cut off by the end.
TEST(CodePagesTest, PiecesDecodeAsTheBytesJoined) {
  const struct {
    uint32_t page;
    std::string bytes;
  } cases[] = {
      {932, "a\x83\x6F\x83\x4F\x95\xF1\x8D\x90 \xFF\x81"},  // CP932, ends cut
      {20932, "\xA5\xD0\xA5\xB0x\xA4"},                     // EUC-JP
      {50220, "a\x1B$B%P%0\x1B(Bz"},                        // ISO-2022-JP
      {65001, "a\xE3\x83\x90\xE3\x82\xB0\xF0\x9F\x90\x9B\xE3\x83\xFF\xC0\xAF\xE3"},  // UTF-8
      {1252, "caf\xE9 \x81"},
  };
  for (const auto& c : cases) {
    CodePageInfo info{};
    if (!GetCodePageInfo(c.page, info)) continue;  // not every iconv knows every page
    const std::u16string whole = MultiByteToWide(c.page, c.bytes);
    for (size_t cut1 = 0; cut1 <= c.bytes.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= c.bytes.size(); ++cut2) {
        SCOPED_TRACE(testing::Message() << c.page << " cut at " << cut1 << ", " << cut2);
        TMultiByteDecoder decoder(c.page);
        std::u16string text;
        decoder.Decode(std::string_view(c.bytes).substr(0, cut1), text);
        decoder.Decode(std::string_view(c.bytes).substr(cut1, cut2 - cut1), text);
        decoder.Decode(std::string_view(c.bytes).substr(cut2), text);
        decoder.Finish(text);
        ASSERT_EQ(text, whole);
      }
    }
  }
  EXPECT_THROW(TMultiByteDecoder(12345), EEncodingError);
}

}  // namespace
