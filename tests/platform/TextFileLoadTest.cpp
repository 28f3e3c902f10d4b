// SPDX-License-Identifier: MIT
#include "platform/TextFileLoad.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/CodePages.h"
#include "platform/System.h"
#include "support/Process.h"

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

// A file stream that rewrites its own file (shorter, as an editor saving a new version would)
// after the second read of each pass over it, standing in for a writer that no lease keeps out.
class RewrittenStream : public TFileStream {
 public:
  RewrittenStream(const std::string& path, std::vector<std::string> versions)
      : TFileStream(Utf8ToUtf16(path), fmOpenRead | fmShareDenyNone),
        path_(path),
        versions_(std::move(versions)) {}
  int64_t Read(void* buffer, int64_t count) override {
    // At most 4 KiB at a time, so the rewrite falls into the middle of the pass.
    const int64_t n = TFileStream::Read(buffer, std::min<int64_t>(count, 4096));
    if (++reads_ == 2 && next_ < versions_.size())
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << versions_[next_++];
    return n;
  }
  void SetPosition(int64_t pos) override {
    TFileStream::SetPosition(pos);
    reads_ = 0;
  }

 private:
  std::string path_;
  std::vector<std::string> versions_;
  int reads_ = 0;
  size_t next_ = 0;
};

// A writer that truncates the file in the first pass and writes its new text only a moment
// after the second pass has read the empty file: the text arrives while the loader makes sure the
// file holds still (its third look at the file in that pass).
class SlowRewriterStream : public RewrittenStream {
 public:
  SlowRewriterStream(const std::string& path, std::string text)
      : RewrittenStream(path, {""}), path_(path), text_(std::move(text)) {}
  void SetPosition(int64_t pos) override {
    RewrittenStream::SetPosition(pos);
    secondPass_ = true;
  }
  void Identity(FileIdentity& identity) const override {
    if (secondPass_ && ++looks_ == 3)
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << text_;
    TFileStream::Identity(identity);
  }

 private:
  std::string path_;
  std::string text_;
  bool secondPass_ = false;
  mutable int looks_ = 0;
};

TEST(TStringListTest, ReportRewrittenDuringTheReadIsReadAgainOrRefused) {
  TempDir dir;
  const std::string first = std::string(64 << 10, 'a') + "\n";
  const std::string second = std::string(20 << 10, 'b') + "\n";
  const std::string third = std::string(30 << 10, 'c') + "\n";
  {
    // Rewritten once, in the first read: the second read gives the new version whole.
    const std::string file = dir.Write("once.txt", first);
    RewrittenStream stream(file, {second});
    TStringList sl;
    sl.LoadFromFileStream(stream);
    EXPECT_TRUE(sl.Lines() == std::vector<std::u16string>{std::u16string(20 << 10, u'b')});
  }
  {
    // Rewritten in both reads: the load fails and the list keeps its lines.
    const std::string file = dir.Write("twice.txt", first);
    RewrittenStream stream(file, {second, third});
    TStringList sl;
    sl.Add(u"before");
    try {
      sl.LoadFromFileStream(stream);
      ADD_FAILURE() << "no exception";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), u"ファイル " + Utf8ToUtf16(file) + u" は読み込み中に変更されました。");
    }
    EXPECT_TRUE(sl.Lines() == std::vector<std::u16string>{u"before"});
  }
  {
    // Truncated in the first read, the new text written only after the second read found the
    // file empty: refused, not taken for an empty report (which would be mailed as one).
    const std::string file = dir.Write("truncated.txt", first);
    SlowRewriterStream stream(file, second);
    TStringList sl;
    sl.Add(u"before");
    try {
      sl.LoadFromFileStream(stream);
      ADD_FAILURE() << "no exception, " << sl.Count() << " lines";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), u"ファイル " + Utf8ToUtf16(file) + u" は読み込み中に変更されました。");
    }
    EXPECT_TRUE(sl.Lines() == std::vector<std::u16string>{u"before"});
  }
  {
    // Unchanged: one read, the file's own text.
    const std::string file = dir.Write("calm.txt", first);
    RewrittenStream stream(file, {});
    TStringList sl;
    sl.LoadFromFileStream(stream);
    EXPECT_TRUE(sl.Lines() == std::vector<std::u16string>{std::u16string(64 << 10, u'a')});
  }
}

// A pipe or FIFO reports size 0 but holds data: it is read to its end; one nobody writes to
// gives an empty list at once.
TEST(TStringListTest, PipesAreReadToTheirEnd) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TStringList sl;
  sl.Add(u"before");
  sl.LoadFromFile(Utf8ToUtf16(fifo));
  EXPECT_EQ(sl.Count(), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "line " + std::to_string(i) + "\n";  // beyond a pipe's buffer
  std::thread writer([&] {
    (void)!write(fds[1], text.data(), text.size());
    close(fds[1]);
  });
  sl.LoadFromFile(Utf8ToUtf16("/proc/self/fd/" + std::to_string(fds[0])));
  writer.join();
  close(fds[0]);
  ASSERT_EQ(sl.Count(), 20000);
  EXPECT_EQ(sl[19999], u"line 19999");

  // A file of /proc: regular, size 0, and text all the same.
  sl.LoadFromFile(u"/proc/self/status");
  EXPECT_EQ(sl[0].substr(0, 5), u"Name:");
}

// Files are read and decoded a piece at a time; a character, a CR LF or an ill-formed
// sequence cut by the end of a piece must come out as if the file were decoded whole.
TEST(TStringListTest, PiecesJoinAsIfDecodedWhole) {
  const size_t piece = static_cast<size_t>(TStringList::LoadChunkSize);
  // Bytes whose position `at` (from the file's start) is the first byte of the second piece.
  const auto around = [&](const std::string& mark, size_t cut, const std::string& tail) {
    std::string bytes = mark;
    while (bytes.size() + 64 < piece - cut) bytes += std::string(61, 'f') + "\r\n";
    bytes += std::string(piece - cut - bytes.size(), 'g');
    return bytes + tail;
  };
  const std::string kana = "\xE3\x83\x90";     // バ
  const std::string bug = "\xF0\x9F\x90\x9B";  // U+1F41B
  const struct {
    const char* name;
    std::string bytes;
    bool fails;
  } cases[] = {
      {"kana cut after 1", around("\xEF\xBB\xBF", 1, kana + "x\r\n"), false},
      {"kana cut after 2", around("\xEF\xBB\xBF", 2, kana + "x\r\n"), false},
      {"4 bytes cut after 1", around("\xEF\xBB\xBF", 1, bug + "\n"), false},
      {"4 bytes cut after 3", around("\xEF\xBB\xBF", 3, bug + "\n"), false},
      {"CR | LF", around("\xEF\xBB\xBF", 1, "\r\nnext"), false},
      {"CR | CR", around("\xEF\xBB\xBF", 1, "\r\rnext"), false},
      {"cut sequence, then ASCII", around("\xEF\xBB\xBF", 2, "\xE3\x83x"), true},
      {"invalid right after the cut", around("\xEF\xBB\xBF", 0, "\xFF"), true},
      {"sequence cut by the end", around("\xEF\xBB\xBF", 1, "\xE3\x83"), true},
      {"ANSI kana cut after 2", around("", 2, kana + "x"), false},
      {"ANSI bad bytes at the cut", around("", 1, "\xE3\x83\xFF" + kana), false},
      {"ANSI sequence cut by the end", around("", 1, "\xE3\x83"), false},
      {"ANSI CR | LF", around("", 1, "\r\nnext"), false},
      {"ANSI cut sequence, then LF", around("", 2, "\xE3\x83\nx"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList sl;
    std::u16string whole;
    const bool marked = c.bytes.starts_with("\xEF\xBB\xBF");
    const std::string_view rest = std::string_view(c.bytes).substr(marked ? 3 : 0);
    if (c.fails) {
      EXPECT_THROW(sl.LoadFromBytes(c.bytes), EEncodingError);
      EXPECT_FALSE(TryUtf8ToUtf16Strict(rest, whole));
      continue;
    }
    if (marked)
      ASSERT_TRUE(TryUtf8ToUtf16Strict(rest, whole));
    else
      whole = MultiByteToWide(GetACP(), rest);
    TStrings expected;
    expected.SetTextStr(whole);
    sl.LoadFromBytes(c.bytes);
    EXPECT_TRUE(sl.Lines() == expected.Lines().ToVector());
    EXPECT_EQ(sl.Count(), expected.Count());
    EXPECT_EQ(sl.Text(), expected.Text());
  }
}

// ASCII goes from the bytes into the lines sixteen bytes at a time: a multi-byte sequence, a
// 4-byte one and an invalid byte after ASCII runs of every length up to and past two blocks,
// behind each kind of line break, decode (or fail) exactly as the conversion of the whole text
// does: strict with the UTF-8 mark, lenient without it (in the system's code page, UTF-8 when
// it is that).
TEST(TStringListTest, Utf8AfterAsciiRunsOfEveryLength) {
  const struct {
    const char* name;
    std::string tail;
    bool fails;
  } cases[] = {
      {"kana", "\xE3\x83\x90z\r\n", false},
      {"4 bytes", "\xF0\x9F\x90\x9B\nz", false},
      {"kana, then ASCII to the next block", "\xE3\x83\x90" + std::string(20, 'y'), false},
      {"invalid byte", "\xFFz", true},
      {"overlong", "\xC0\xAFz", true},
      {"surrogate", "\xED\xA0\x80z", true},
  };
  for (const auto& c : cases) {
    for (const std::string brk : {"\r\n", "\r", "\n"}) {
      for (size_t run = 0; run <= 40; ++run) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(run) + " and break " +
                     testing::PrintToString(brk));
        const std::string text = std::string(run, 'a') + brk + c.tail;
        TStringList sl;
        std::u16string whole;
        if (c.fails) {
          EXPECT_THROW(sl.LoadFromBytes("\xEF\xBB\xBF" + text), EEncodingError);
        } else {
          ASSERT_TRUE(TryUtf8ToUtf16Strict(text, whole));
          TStrings expected;
          expected.SetTextStr(whole);
          sl.LoadFromBytes("\xEF\xBB\xBF" + text);
          EXPECT_EQ(sl.Text(), expected.Text());
        }
        TStrings expected;
        expected.SetTextStr(MultiByteToWide(GetACP(), text));
        sl.LoadFromBytes(text);
        EXPECT_EQ(sl.Text(), expected.Text());
      }
    }
  }
}

}  // namespace

namespace {

// Well-formed Japanese goes from the bytes into the lines too, into a text that grows by
// windows of 64, 128, 256... bytes: a sequence cut by a window's end must be taken whole by the
// next window, and what the lines leave to the strict decoder (a four-byte character, an
// invalid byte) must decode or fail as in the whole text, at every phase against the windows.
TEST(TStringListTest, JapaneseAtEveryPhaseOfTheGrowingText) {
  const std::string kana = "\xE3\x83\x90";  // バ
  const struct {
    const char* name;
    std::string middle;
    bool fails;
  } cases[] = {
      {"kana only", "", false},
      {"a four-byte character", "\xF0\x9F\x90\x9B", false},
      {"two-byte characters", "\xC3\xA9\xC3\xA8", false},
      {"an invalid byte", "\xFF", true},
      {"a surrogate", "\xED\xA0\x80", true},
  };
  for (const auto& c : cases) {
    for (size_t phase = 0; phase < 3; ++phase) {
      SCOPED_TRACE(std::string(c.name) + ", phase " + std::to_string(phase));
      std::string text(phase, 'a');
      for (int line = 0; line < 4; ++line) {
        for (int k = 0; k < 150; ++k) text += k == 70 + line ? c.middle + kana : kana;
        text += "0123\r\n";
      }
      TStringList sl;
      std::u16string whole;
      if (c.fails) {
        EXPECT_THROW(sl.LoadFromBytes("\xEF\xBB\xBF" + text), EEncodingError);
        continue;
      }
      ASSERT_TRUE(TryUtf8ToUtf16Strict(text, whole));
      TStrings expected;
      expected.SetTextStr(whole);
      sl.LoadFromBytes("\xEF\xBB\xBF" + text);
      EXPECT_EQ(sl.Count(), 4);
      EXPECT_EQ(sl.Text(), expected.Text());
    }
  }
}

}  // namespace
