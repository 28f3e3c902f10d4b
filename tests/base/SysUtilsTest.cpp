// SPDX-License-Identifier: MIT
#include "base/SysUtils.h"

#include <gtest/gtest.h>

namespace {

DECLARE_EXCEPTION_CLASS(ETestError, Exception);

TEST(SysUtilsTest, FormatDirectives) {
  EXPECT_EQ(Format(u"%s, %d %s", {u"Tue", 8, u"Dec"}), u"Tue, 8 Dec");
  EXPECT_EQ(Format(u"%0.2d%0.2d", {5, 30}), u"0530");
  EXPECT_EQ(Format(u"%.8x", {0x30000130u}), u"30000130");
  EXPECT_EQ(Format(u"%d%%", {-7}), u"-7%");
  // A directive with no argument left to consume throws EConvertError instead of printing
  // something.
  EXPECT_THROW(Format(u"%s %s", {u"one"}), EConvertError);
}

TEST(SysUtilsTest, ExceptionCarriesClassNameAndUtf8Message) {
  try {
    throw ETestError(u"接続されていません");
  } catch (const Exception& e) {
    EXPECT_EQ(std::u16string(e.ClassName()), u"ETestError");
    // what() gives the message as UTF-8 bytes, so a non-ASCII message must compare byte for byte.
    EXPECT_STREQ(e.what(), "接続されていません");
  }
}

TEST(SysUtilsTest, Utf8DecodingReplacesMaximalInvalidSubparts) {
  EXPECT_EQ(Utf8ToUtf16("\xE6\x97\xA5"), u"\u65E5");
  // A three-byte sequence cut short by "b" is one maximal invalid subpart, so it becomes a single
  // U+FFFD.
  EXPECT_EQ(Utf8ToUtf16("a\xE6\x97"
                        "b"),
            u"a\uFFFDb");
  // C0 can never start a valid sequence, so each byte is replaced on its own.
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  std::u16string out;
  // The strict form reports failure instead of substituting U+FFFD.
  EXPECT_FALSE(TryUtf8ToUtf16Strict("ok\xFF", out));
}

}  // namespace
