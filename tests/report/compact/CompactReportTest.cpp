// SPDX-License-Identifier: MIT
// The differential test of the report held as UTF-8 (TStrings::HoldsUtf8) against the report
// decoded to UTF-16 as it is read (the way before): over a generated corpus of every encoding
// (a UTF-8 mark, none in the system's code page, UTF-16 LE and BE), every kind of line break,
// bytes that do not decode and sequences cut at every position around the boundaries of the
// loader's pieces (1 MiB), of its windows (4 KiB), of the writer's pieces of body bytes, and of
// empty and one-byte reports, both ways must give the same lines, failures and message bytes.
// Run in a UTF-8 locale of its own (see tests/CMakeLists.txt), as on Linux: a report without a
// mark is then UTF-8 in the system's code page, read leniently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/IdCoderMIME.h"
#include "platform/CodePages.h"
#include "platform/TextFileLoad.h"
#include "support/CompactReportCheck.h"

namespace {

constexpr size_t kChunk = static_cast<size_t>(TStringList::LoadChunkSize);
// The writer's pieces of body bytes (whole base64 lines).
constexpr size_t kBodyPiece = TIdMessageWriter::kBodyPieceSize /
                              (TIdMessageEncoderMIME::kLineChars + 2) *
                              TIdMessageEncoderMIME::kLineBytes;

const char* const kMarks[] = {"", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
const char* const kBreaks[] = {"\r\n", "\n", "\r"};

// Lines of ASCII, Japanese, Latin, astral characters and NUL, each ended by brk (or, with no
// brk, by the kinds of break in turn), until size bytes of UTF-8.
std::string Utf8Text(size_t size, const char* brk, unsigned seed) {
  static const char* const kPieces[] = {"RoZivedu3 trace: at Editor.Save ",
                                        "保存中に例外",
                                        "caf\xC3\xA9 ",
                                        "\xF0\x9F\x98\x80",
                                        "(NUL)",
                                        "x",
                                        "",
                                        "  . "};
  std::string text;
  unsigned state = seed * 2654435761u + 1;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    const unsigned parts = (state >> 16) % 6;
    for (unsigned k = 0; k < parts; ++k) {
      state = state * 1103515245u + 12345u;
      const size_t which = (state >> 16) % std::size(kPieces);
      if (which == 4)  // (NUL)
        text.push_back('\0');
      else
        text += kPieces[which];
    }
    text += brk ? brk : kBreaks[(state >> 20) % 3];
  }
  return text;
}

// The text in the encoding of mark (UTF-16 for its marks).
std::string Encode(const std::string& utf8, const std::string& mark) {
  if (mark != "\xFF\xFE" && mark != "\xFE\xFF") return mark + utf8;
  const std::u16string text = Utf8ToUtf16(utf8);
  std::string out = mark;
  for (const char16_t c : text) {
    const char hi = static_cast<char>(c >> 8);
    const char lo = static_cast<char>(c & 0xFF);
    out += mark == "\xFF\xFE" ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

void ExpectSame(const std::string& bytes, const std::string& what) {
  const TReportPathOutcome held = RunReportPath(bytes, true);
  const TReportPathOutcome wide = RunReportPath(bytes, false);
  EXPECT_TRUE(held == wide) << what << " (" << bytes.size() << " bytes)";
  EXPECT_FALSE(wide.heldUtf8) << what;
  // The bytes are held as UTF-8 exactly when they were read as UTF-8.
  const bool utf8 =
      bytes.starts_with("\xEF\xBB\xBF") ||
      (GetACP() == 65001 && !bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF"));
  if (!held.failed) {
    EXPECT_EQ(held.heldUtf8, utf8) << what;
  }
}

}  // namespace

TEST(CompactReportTest, RunsInAUtf8Locale) {
  // Otherwise the reports without a mark would not be read as UTF-8 here, as they are on Linux.
  EXPECT_EQ(GetACP(), 65001u);
}

TEST(CompactReportTest, EmptyAndOneByteReports) {
  for (const char* mark : kMarks) {
    ExpectSame(mark, std::string("mark only ") + mark);
    for (int b = 0; b < 256; ++b)
      ExpectSame(std::string(mark) + static_cast<char>(b), "one byte " + std::to_string(b));
  }
  ExpectSame("\xEF\xBB", "part of a mark");
  ExpectSame("\xFF", "part of a mark");
}

TEST(CompactReportTest, EveryEncodingAndBreak) {
  for (const char* mark : kMarks) {
    for (int k = 0; k <= 3; ++k) {
      const char* brk = k < 3 ? kBreaks[k] : nullptr;
      const std::string text = Utf8Text(3 * kBodyPiece + 5000, brk, static_cast<unsigned>(k));
      ExpectSame(Encode(text, mark), "text, break kind " + std::to_string(k));
      // No break after the last line; only breaks; an empty line at the end.
      ExpectSame(Encode(text + "last", mark), "last line without a break");
      ExpectSame(Encode(std::string(5000, brk ? brk[0] : '\n'), mark), "only breaks");
      ExpectSame(Encode(text + (brk ? brk : "\n"), mark), "empty last line");
    }
    ExpectSame(std::string(mark) + "\r", "CR alone");
    ExpectSame(std::string(mark) + "\n\r\r\n\n\r", "breaks of every kind");
  }
}

TEST(CompactReportTest, UndecodableBytesAroundEveryBoundary) {
  // What does not decode, and sequences that do (two, three and four bytes), put at each
  // position around a boundary, the breaks split there too.
  static const char* const kInserts[] = {"\xFF",
                                         "\x80",
                                         "\xC3",
                                         "\xE3\x81",
                                         "\xED\xA0\x80",
                                         "\xF0\x9F\x98",
                                         "\xC0\xAF",
                                         "\xF4\x90\x80\x80",
                                         "\xC3\xA9",
                                         "\xE3\x81\x82",
                                         "\xF0\x9F\x98\x80",
                                         "\r",
                                         "\n",
                                         "\r\n",
                                         "\xE3\x81\r"};
  const std::string small = Utf8Text(4 * 4096 + 3 * kBodyPiece, "\r\n", 7);
  const std::string large = Utf8Text(kChunk + 8192, "\n", 8);
  for (const char* mark : {"", "\xEF\xBB\xBF"}) {
    const std::string m = mark;
    for (const size_t boundary : {size_t{4096}, size_t{2 * 4096}, kBodyPiece, 2 * kBodyPiece}) {
      for (size_t at = boundary - 4; at <= boundary + 4; ++at) {
        for (const char* insert : kInserts) {
          std::string bytes = m + small;
          bytes.insert(at, insert);
          ExpectSame(bytes,
                     "insert near " + std::to_string(boundary) + " at " + std::to_string(at));
        }
      }
    }
    // The loader's pieces: counted in the bytes read, the mark included.
    for (size_t at = kChunk - 4; at <= kChunk + 3; ++at) {
      for (const char* insert :
           {"\xFF", "\xE3\x81", "\xE3\x81\x82", "\xF0\x9F\x98\x80", "\r\n", "\r"}) {
        std::string bytes = m + large;
        bytes.insert(at, insert);
        ExpectSame(bytes, "insert near the piece boundary at " + std::to_string(at));
      }
    }
  }
  // UTF-16: an odd byte, lone surrogates and a CR LF split by the pieces.
  for (const char* mark : {"\xFF\xFE", "\xFE\xFF"}) {
    const std::string text = Encode(Utf8Text(kChunk, "\r\n", 9), mark);
    ASSERT_GT(text.size(), kChunk + 8);
    for (size_t at = kChunk - 3; at <= kChunk + 2; ++at) {
      for (const std::string& insert : {std::string("\x00\xD8", 2), std::string("\xDC\x00", 2),
                                        std::string("\r", 1), std::string("\x00", 1)}) {
        std::string bytes = text;
        bytes.insert(at, insert);
        ExpectSame(bytes, "UTF-16 insert at " + std::to_string(at));
      }
    }
  }
}

TEST(CompactReportTest, LongLinesAndManyEmptyLines) {
  for (const char* mark : {"", "\xEF\xBB\xBF"}) {
    ExpectSame(std::string(mark) + std::string(3 * kBodyPiece + 1, 'x'), "one long line");
    ExpectSame(std::string(mark) + std::string(kChunk + 5, 'x') + "\r\n", "one line past a piece");
    ExpectSame(std::string(mark) + std::string(70000, '\n'), "empty lines");
    std::string crlf;
    for (int i = 0; i < 40000; ++i) crlf += "\r\n";
    ExpectSame(std::string(mark) + crlf, "empty lines, CR LF");
  }
}

TEST(CompactReportTest, TheHeldListActsAsTheWideOne) {
  TStringList held;
  held.LoadFromBytes(
      "\xEF\xBB\xBF"
      "one\r\n二\r\n\xF0\x9F\x98\x80 three\nfour");
  ASSERT_TRUE(held.HoldsUtf8());
  EXPECT_EQ(held.HeldUtf8(), "one\n二\n\xF0\x9F\x98\x80 three\nfour\n");
  EXPECT_EQ(held.Count(), 4);
  EXPECT_EQ(held.IndexOf(u"FOUR"), 3);
  EXPECT_EQ(held.Lines(),
            (std::vector<std::u16string>{u"one", u"二", u"\U0001F600 three", u"four"}));
  EXPECT_EQ(*(held.Lines().begin() + 2), u"\U0001F600 three");
  EXPECT_EQ((held.Lines().begin() + 1).utf8(), "二");
  EXPECT_EQ(held.GetTextStr(), u"one\r\n二\r\n\U0001F600 three\r\nfour\r\n");
  // Asking for views widens the list, for good; the lines stay.
  EXPECT_FALSE(held.HoldsUtf8());
  EXPECT_EQ(held.View(1), u"二");
  EXPECT_EQ(held.HeldText(), u"one\n二\n\U0001F600 three\nfour\n");
  // Changing a held list widens it first.
  TStringList changed;
  changed.LoadFromBytes(
      "\xEF\xBB\xBF"
      "a\nb\n");
  ASSERT_TRUE(changed.HoldsUtf8());
  changed.Add(u"c\r\nd");
  EXPECT_FALSE(changed.HoldsUtf8());
  EXPECT_EQ(changed.Lines(), (std::vector<std::u16string>{u"a", u"b", u"c\r\nd"}));
  changed.Clear();
  EXPECT_EQ(changed.Count(), 0);
  // Handed over whole.
  TStringList from;
  from.LoadFromBytes(
      "\xEF\xBB\xBF"
      "x\ny");
  TStrings to;
  to.TakeLines(from);
  EXPECT_TRUE(to.HoldsUtf8());
  EXPECT_EQ(from.Count(), 0);
  EXPECT_FALSE(from.HoldsUtf8());
  EXPECT_EQ(to.Lines(), (std::vector<std::u16string>{u"x", u"y"}));
}
