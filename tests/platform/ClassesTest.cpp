/*
 * Exercises TStrings line splitting and joining, and TStringList loading from files, streams,
 * FIFOs and pipes. Each load first picks an encoding from the byte order mark. Failures surface as
 * EEncodingError, EFOpenError or EReadError, and each failure case checks that the list keeps the
 * lines it had before. TempDir and WriterHold come from support/Process.h. RewrittenStream stands
 * in for a file that changes mid-read, so the tests can check that LoadFromFileStream reads again
 * once and refuses on a second change.
 */
#include "platform/Classes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/CodePages.h"
#include "platform/System.h"
#include "support/Process.h"

namespace {

// joined is null only for the case whose text holds a NUL; that case gives its length explicitly
// and skips the GetTextStr check.
struct LineCase {
  const char16_t* text;
  std::vector<std::u16string> lines;
  const char16_t* joined;
};

// SetTextStr ends a line at CR LF, at a lone LF or at a lone CR, and GetTextStr ends every line
// with CR LF. For "x\n\ry" the LF ends "x", the CR after it is a separate break giving an empty
// line, and "y" follows, so the join is "x\r\n\r\ny\r\n". A final break adds no empty line, and
// empty text gives no lines.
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
    // A u16string_view built from a bare pointer stops at the first NUL, so the NUL case passes
    // its length of 3.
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

// EF BB BF selects UTF-8, FF FE selects UTF-16LE, FE FF selects UTF-16BE, and anything else is
// read with the ANSI page. Only a complete mark counts: the two bytes EF BB alone load as ANSI
// text. An odd trailing byte after whole UTF-16 units is dropped.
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
    // dir.Write returns the path in UTF-8, which is converted because LoadFromFile takes a UTF-16
    // name.
    sl.LoadFromFile(Utf8ToUtf16(dir.Write("r.txt", c.bytes)));
    EXPECT_EQ(sl.Lines(), c.lines);
    EXPECT_EQ(sl.Encoding(), c.encoding);
  }
}

// Invalid bytes after a mark throw instead of being replaced. A single byte after a UTF-16 mark
// fails, unlike the "a\0b" load above, which keeps its one whole unit. After the throw the list
// still holds "before" and its update count is back at 0.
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
      // This line is reached only if LoadFromFile returned without throwing.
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

// Without a mark, no exception is thrown on 0xFF. The result equals what MultiByteToWide gives for
// the same bytes on the ANSI page.
TEST(TStringListTest, AnsiDecodingIsLenient) {
  TStringList sl;
  TMemoryStream stream({'a', 0xFF, 'b'});
  sl.LoadFromStream(stream);
  EXPECT_EQ(sl.Lines(), std::vector<std::u16string>{MultiByteToWide(GetACP(),
                                                                    "a\xFF"
                                                                    "b")});
}

// The relative name is opened from the temporary directory. The message names the full path with
// the "./" resolved, followed by the system text for ENOENT and a trailing space.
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
  // The working directory is process-wide, so it is put back for the tests that follow.
  std::filesystem::current_path(old);
}

TEST(TStringListTest, FileHeldOpenForWritingCannotBeOpened) {
  TempDir dir;
  const std::string file = dir.Write("r.txt", "x");
  // While this writer holds the file, the open is expected to fail with EBUSY.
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
  // 0x80000000 is 2147483648, one more than the signed 32-bit limit of 2147483647 that the message
  // quotes.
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
  // No lines were added, so the size check came before any reading.
  EXPECT_EQ(sl.Count(), 0);
}

TEST(TStringListTest, StreamLoadingStartsAtThePosition) {
  TMemoryStream stream({'s', 'k', 'i', 'p', 'x', '\n', 'y'});
  stream.SetPosition(4);
  TStringList sl;
  // Reading begins at position 4, so "skip" is left out and "x\ny" gives two lines.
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
  // Each pass reads in pieces of at most 4096 bytes. After the second piece of a pass, the file is
  // truncated and replaced with the next unused version.
  int64_t Read(void* buffer, int64_t count) override {
    // At most 4 KiB at a time, so the rewrite falls into the middle of the pass.
    const int64_t n = TFileStream::Read(buffer, std::min<int64_t>(count, 4096));
    if (++reads_ == 2 && next_ < versions_.size())
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << versions_[next_++];
    return n;
  }
  // Resetting reads_ lets a new pass, which starts with a seek, trigger the next rewrite at its
  // own second read.
  void SetPosition(int64_t pos) override {
    TFileStream::SetPosition(pos);
    reads_ = 0;
  }

 private:
  std::string path_;
  std::vector<std::string> versions_;
  int reads_ = 0;
  // next_ is the index of the next version to write, so each version is written once.
  size_t next_ = 0;
};

TEST(TStringListTest, ReportRewrittenDuringTheReadIsReadAgainOrRefused) {
  TempDir dir;
  const std::string first = std::string(64 << 10, 'a') + "\n";
  const std::string second = std::string(20 << 10, 'b') + "\n";
  const std::string third = std::string(30 << 10, 'c') + "\n";
  {
    // Rewritten once, in the first read: the second read gives the new version whole.
    const std::string file = dir.Write("once.txt", first);
    // First pass: after two 4096-byte pieces of the 64 KiB file, it becomes the 20 KiB version.
    // The loader is expected to start over, and with no versions left the second pass reads the 20
    // KiB text whole.
    RewrittenStream stream(file, {second});
    TStringList sl;
    sl.LoadFromFileStream(stream);
    EXPECT_TRUE(sl.Lines() == std::vector<std::u16string>{std::u16string(20 << 10, u'b')});
  }
  {
    // Rewritten in both reads: the load fails and the list keeps its lines.
    const std::string file = dir.Write("twice.txt", first);
    // Here the second pass also rewrites, this time with the 30 KiB version, so a second change
    // ends in EReadError.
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
  // With no writer, the load gives an empty list, which also replaces "before".
  sl.LoadFromFile(Utf8ToUtf16(fifo));
  EXPECT_EQ(sl.Count(), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";  // beyond a pipe's buffer
  // The writer runs on its own thread because the write blocks once the pipe buffer is full, until
  // LoadFromFile reads from the other end.
  std::thread writer([&] {
    (void)!write(fds[1], text.data(), text.size());
    // Closing the write end gives the reader end of file, which is what lets the load finish.
    close(fds[1]);
  });
  // The /proc/self/fd name lets LoadFromFile open the pipe's read end by path.
  sl.LoadFromFile(Utf8ToUtf16("/proc/self/fd/" + std::to_string(fds[0])));
  writer.join();
  close(fds[0]);
  // The last "\n" adds no empty line, so the count is exactly 20000.
  ASSERT_EQ(sl.Count(), 20000);
  EXPECT_EQ(sl[19999], u"line 19999");
}

}  // namespace
