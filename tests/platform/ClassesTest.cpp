#include "platform/Classes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/CodePages.h"
#include "platform/System.h"
#include "support/Process.h"

namespace {

struct LineCase {
  const char16_t* text;
  std::vector<std::u16string> lines;
  const char16_t* joined;
};

TEST(TStringsTest, TextSetterAndGetterFollowTheLineRules) {
  const LineCase cases[] = {
      {u"", {}, u""},
      {u"x", {u"x"}, u"x\r\n"},
      {u"x\r\n", {u"x"}, u"x\r\n"},
      {u"x\ny\rz", {u"x", u"y", u"z"}, u"x\r\ny\r\nz\r\n"},
      {u"x\n\ry", {u"x", u"", u"y"}, u"x\r\n\r\ny\r\n"},
      {u"\r\n\r\n", {u"", u""}, u"\r\n\r\n"},
      {u"a\0b", {std::u16string(u"a\0b", 3)}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    TStrings sl;
    const std::u16string_view text =
        c.joined ? std::u16string_view(c.text) : std::u16string_view(c.text, 3);
    sl.SetTextStr(text);
    EXPECT_EQ(sl.Lines(), c.lines);
    if (c.joined) {
      EXPECT_EQ(sl.GetTextStr(), c.joined);
    }
  }
}

}  // namespace

namespace {

using std::string_literals::operator""s;

struct LoadCase {
  const char* name;
  std::string bytes;
  std::vector<std::u16string> lines;
  TTextEncoding encoding;
};

TEST(TStringListTest, LoadsFilesByTheirByteOrderMark) {
  const LoadCase cases[] = {
      {"empty", "", {}, TTextEncoding::teANSI},
      {"ansi lines", "x\ny\rz", {u"x", u"y", u"z"}, TTextEncoding::teANSI},
      {"ansi lf cr", "x\n\ry", {u"x", u"", u"y"}, TTextEncoding::teANSI},
      {"ansi two empty", "\r\n\r\n", {u"", u""}, TTextEncoding::teANSI},
      {"ansi nul in line", "a\0b\r\n"s, {u"a\0b"s}, TTextEncoding::teANSI},
      {"utf8 mark only", "\xEF\xBB\xBF", {}, TTextEncoding::teUTF8},
      {"utf8", "\xEF\xBB\xBF\xE6\x97\xA5\r\nb", {u"日", u"b"}, TTextEncoding::teUTF8},
      {"utf16le",
       "\xFF\xFE"
       "a\0\r\0\n\0\xE5\x65"s,
       {u"a", u"日"},
       TTextEncoding::teUnicode},
      {"utf16le odd byte dropped",
       "\xFF\xFE"
       "a\0b"s,
       {u"a"},
       TTextEncoding::teUnicode},
      {"utf16le mark only", "\xFF\xFE", {}, TTextEncoding::teUnicode},
      {"ff fe 00 00 is utf16le", "\xFF\xFE\0\0"s, {u"\0"s}, TTextEncoding::teUnicode},
      {"utf16be", "\xFE\xFF\0a\0\n\x65\xE5"s, {u"a", u"日"}, TTextEncoding::teBigEndianUnicode},
      {"short mark is ansi",
       "\xEF\xBB",
       {MultiByteToWide(GetACP(), "\xEF\xBB")},
       TTextEncoding::teANSI},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList sl;
    sl.LoadFromFile(Utf8ToUtf16(dir.Write("r.txt", c.bytes)));
    EXPECT_EQ(sl.Lines(), c.lines);
    EXPECT_EQ(sl.Encoding(), c.encoding);
  }
}

TEST(TStringListTest, UndecodableTextFailsAndKeepsTheLines) {
  const std::string cases[] = {
      "\xEF\xBB\xBFgood\r\nbad\xFF",
      "\xEF\xBB\xBF\xED\xA0\x80",  // an encoded surrogate is not UTF-8
      "\xFF\xFE"
      "a",
      "\xFE\xFF"
      "a",
  };
  TempDir dir;
  for (const auto& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    TStringList sl;
    sl.Add(u"before");
    try {
      sl.LoadFromFile(Utf8ToUtf16(dir.Write("r.txt", bytes)));
      ADD_FAILURE() << "no exception";
    } catch (const EEncodingError& e) {
      EXPECT_EQ(std::u16string(e.ClassName()), u"EEncodingError");
      EXPECT_EQ(e.Message(),
                u"Unicode 文字のマッピングがターゲットのマルチバイト コード ページに存在しません");
    }
    EXPECT_EQ(sl.Lines(), std::vector<std::u16string>{u"before"});
    EXPECT_EQ(sl.UpdateCount(), 0);
  }
}

TEST(TStringListTest, AnsiDecodingIsLenient) {
  TStringList sl;
  TMemoryStream stream({'a', 0xFF, 'b'});
  sl.LoadFromStream(stream);
  EXPECT_EQ(sl.Lines(), std::vector<std::u16string>{MultiByteToWide(GetACP(),
                                                                    "a\xFF"
                                                                    "b")});
}

TEST(TStringListTest, OpenFailureNamesTheFullPathAndTheSystemText) {
  TempDir dir;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  TStringList sl;
  try {
    sl.LoadFromFile(u"./missing.txt");
    ADD_FAILURE() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::u16string(e.ClassName()), u"EFOpenError");
    EXPECT_EQ(e.Message(), u"ファイル " + Utf8ToUtf16(dir.path()) +
                               u"/missing.txt は開けません。 " + SysErrorMessage(ENOENT) + u" ");
  }
  std::filesystem::current_path(old);
}

TEST(TStringListTest, FileHeldOpenForWritingCannotBeOpened) {
  TempDir dir;
  const std::string file = dir.Write("r.txt", "x");
  WriterHold writer(file);
  ASSERT_TRUE(writer.ok());
  TStringList sl;
  try {
    sl.LoadFromFile(Utf8ToUtf16(file));
    ADD_FAILURE() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), u"ファイル " + Utf8ToUtf16(file) + u" は開けません。 " +
                               SysErrorMessage(EBUSY) + u" ");
  }
}

// The size is a signed 32-bit count; a sparse file makes the largest sizes cheap.
TEST(TStringListTest, ReportsOf2GiBAreRefusedBeforeReading) {
  TempDir dir;
  const std::string file = dir.path() + "/big.txt";
  std::ofstream(file).close();
  std::filesystem::resize_file(file, 0x80000000ull);
  TStringList sl;
  try {
    sl.LoadFromFile(Utf8ToUtf16(file));
    ADD_FAILURE() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), u"ファイル " + Utf8ToUtf16(file) +
                               u" は大きすぎて読み込めません (2147483648 バイト、上限 "
                               u"2147483647 バイト)");
  }
  EXPECT_EQ(sl.Count(), 0);
}

TEST(TStringListTest, StreamLoadingStartsAtThePosition) {
  TMemoryStream stream({'s', 'k', 'i', 'p', 'x', '\n', 'y'});
  stream.SetPosition(4);
  TStringList sl;
  sl.LoadFromStream(stream);
  EXPECT_EQ(sl.Lines(), (std::vector<std::u16string>{u"x", u"y"}));
}

}  // namespace
