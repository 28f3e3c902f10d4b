// SPDX-License-Identifier: MIT
#include "report/ReportCut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/LineList.h"
#include "base/SysUtils.h"
#include "mail/IdMessage.h"
#include "mail/IdMessageWriter.h"
#include "report/Unit_Mail.h"
#include "support/ScriptedIOHandler.h"

namespace {

TStrings LinesOf(const std::vector<std::u16string>& lines) {
  TStrings list;
  for (const std::u16string& line : lines) list.Add(line);
  return list;
}

std::vector<std::u16string> VectorOf(const TStrings& list) { return list.Lines(); }

// The report message with the given body lines, dated so that its header never changes.
std::unique_ptr<TIdMessage> ReportMessage(const TStrings& body) {
  auto msg = MakeComponent<TIdMessage>();
  BuildReportMessage(*msg, u"RoZivedu3", u"reports@rozivedu3.example", u"support@rozivedu3.example",
                     u"RoZivedu3バグ報告", u"<0123456789abcdef0123456789abcdef@rozivedu3.example>");
  msg->SetDate(EncodeDateTime(2026, 12, 8, 20, 53, 46, 0));
  msg->Body().Assign(body);
  return msg;
}

// What the message writer writes for msg in the DATA phase, and its header block's size as
// the cut counts it.
struct Written {
  std::string bytes;
  uint64_t headerBytes = 0;
};
Written Write(TIdMessage& msg) {
  auto io = MakeComponent<TScriptedIOHandler>();
  io->Open();
  TIdMessageWriter(*io, nullptr).SendMsg(msg, false);
  return {io->Written(),
          TIdMessageWriter::HeaderBlockBytes(msg.LastGeneratedHeaders(), io->DefStringEncoding())};
}

// The report message's header block as the writer writes it.
uint64_t ReportHeaderBytes() { return Write(*ReportMessage(TStrings())).headerBytes; }

// A report of about the given size: numbered lines of varying length, some in Japanese.
std::vector<std::u16string> NumberedReport(uint64_t bytes) {
  std::vector<std::u16string> lines;
  uint64_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    std::u16string line = u"line " + IntToStr(i) + u": ";
    line += i % 3 == 0 ? std::u16string(static_cast<size_t>(i % 40), u'報')
                       : std::u16string(static_cast<size_t>(i % 90), u'x');
    size += Utf8Bytes(line) + 2;
    lines.push_back(line);
  }
  return lines;
}

TEST(ReportCutTest, SizeCapability) {
  const struct {
    const char16_t* line;
    std::optional<uint64_t> limit;
  } cases[] = {
      {u"SIZE 10240000", 10240000},
      {u"size 35882577", 35882577},
      {u"Size\t52428800", 52428800},
      {u"  SIZE  1000  ", 1000},
      {u"SIZE 0001000", 1000},
      {u"SIZE 1", 1},
      {u"SIZE 999999999999999", 999999999999999},
      // No limit declared, or none we can read.
      {u"SIZE", std::nullopt},
      {u"SIZE 0", std::nullopt},
      {u"SIZE 000", std::nullopt},
      {u"SIZE -1", std::nullopt},
      {u"SIZE +1000", std::nullopt},
      {u"SIZE 10M", std::nullopt},
      {u"SIZE 1e7", std::nullopt},
      {u"SIZE 1000.5", std::nullopt},
      {u"SIZE １０００", std::nullopt},
      {u"SIZE 1000000000000000", std::nullopt},
      {u"SIZE 99999999999999999999999", std::nullopt},
      {u"SIZE 1000 2000", std::nullopt},
      {u"SIZE=1000", std::nullopt},
      {u"XSIZE 1000", std::nullopt},
      {u"SIZES 1000", std::nullopt},
      {u"AUTH LOGIN PLAIN", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.line));
    EXPECT_EQ(ParseSizeCapability(c.line), c.limit);
  }
  EXPECT_EQ(ServerSizeLimit(LinesOf({u"PIPELINING", u"8BITMIME", u"AUTH LOGIN"})), std::nullopt);
  EXPECT_EQ(ServerSizeLimit(LinesOf({u"SIZE 0", u"PIPELINING"})), std::nullopt);
  // A server that says it twice is held to the smaller.
  EXPECT_EQ(ServerSizeLimit(LinesOf({u"SIZE 5000", u"8BITMIME", u"SIZE 3000", u"SIZE"})), 3000u);
}

TEST(ReportCutTest, Utf8BytesAsTheWriterConverts) {
  const char16_t high = 0xD83D, low = 0xDE00;
  const struct {
    std::u16string text;
    uint64_t bytes;
  } cases[] = {
      {u"", 0},
      {u"abc", 3},
      {u"\u00E9\u07FF", 4},
      {u"\u0800報\uFFFF", 9},
      {u"\U0001F600", 4},
      {std::u16string{high}, 3},
      {std::u16string{low}, 3},
      {std::u16string{low, high}, 6},
      {std::u16string{high, high, low}, 7},
      {std::u16string{high, low, low}, 7},
      {std::u16string{high, low, high, low}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Utf8Bytes(c.text), c.bytes);
    EXPECT_EQ(Utf8Bytes(c.text), ToBytes(c.text, IdTextEncoding_UTF8()).size());
  }
  // Long texts are counted in blocks of 4096 characters: pairs and lone halves on either side
  // of a block's end, and a text that ends right at one.
  for (const size_t at : {4094u, 4095u, 4096u, 8191u, 8192u}) {
    for (const std::u16string& piece :
         {std::u16string{high, low}, std::u16string{high}, std::u16string{low, high, low}}) {
      std::u16string text(at, u'報');
      text += piece;
      text += std::u16string(3 * 4096 - text.size(), u'a');
      SCOPED_TRACE(testing::Message() << at << ", " << piece.size());
      EXPECT_EQ(Utf8Bytes(text), ToBytes(text, IdTextEncoding_UTF8()).size());
      const std::u16string_view ending = std::u16string_view(text).substr(0, at + piece.size());
      EXPECT_EQ(Utf8Bytes(ending), ToBytes(ending, IdTextEncoding_UTF8()).size());
    }
  }
}

// The size computed from the lines is the size the writer writes, byte for byte, whatever the
// lines: around the 57-byte chunks of the base64 lines and the writer's pieces, non-ASCII,
// surrogates at line ends, and lines holding breaks of their own (the writer's other road).
TEST(ReportCutTest, MessageSizeIsWhatTheWriterWrites) {
  const std::u16string pair = u"\U0001F600";
  const std::u16string high(1, char16_t(0xD800));
  std::vector<std::vector<std::u16string>> reports = {
      {}, {u""}, {u"a"}, {u"報告"}, {u"x" + high, high + u"y", pair}, {u"a\rb", u"\n.\r\n", u"c"},
  };
  // Bodies of 54 to 60 bytes: one line short of, at, and past a 57-byte chunk.
  for (size_t n = 52; n <= 58; ++n) reports.push_back({std::u16string(n, u'x')});
  // Bodies around the writer's pieces of 210 base64 lines (11970 bytes).
  for (size_t n : {11969u, 11970u, 11971u, 23940u}) {
    std::vector<std::u16string> lines(n / 10 - 1, u"12345678");
    lines.push_back(std::u16string(n - (n / 10 - 1) * 10 - 2, u'y'));
    reports.push_back(lines);
  }
  reports.push_back(NumberedReport(100000));
  for (const auto& lines : reports) {
    const TStrings body = LinesOf(lines);
    SCOPED_TRACE(testing::Message()
                 << body.Count() << " lines, " << ReportBodyBytes(body) << " body bytes");
    const auto msg = ReportMessage(body);
    const Written out = Write(*msg);
    EXPECT_EQ(ReportBodyBytes(body), ToBytes(body.GetTextStr(), IdTextEncoding_UTF8()).size());
    EXPECT_EQ(out.headerBytes, out.bytes.find("\r\n\r\n") + 2);
    EXPECT_EQ(ReportMessageBytes(out.headerBytes, ReportBodyBytes(body)), out.bytes.size());
  }
}

TEST(ReportCutTest, MostBodyBytesForAMessageSize) {
  const uint64_t header = 300;
  EXPECT_EQ(MaxReportBodyBytes(header, 0), 0u);
  EXPECT_EQ(MaxReportBodyBytes(header, header + 1), 0u);
  for (uint64_t message = header + 2; message < header + 2000; ++message) {
    const uint64_t body = MaxReportBodyBytes(header, message);
    ASSERT_LE(ReportMessageBytes(header, body), message) << message;
    ASSERT_GT(ReportMessageBytes(header, body + 1), message) << message;
  }
}

TEST(ReportCutTest, MarkerLine) {
  EXPECT_EQ(ReportCutMarker(120, 7000, 10240000),
            u"（中略：120 行、7000 バイトを省略しました。サーバーの上限は 10240000 バイトです） / "
            u"[cut: 120 lines, 7000 bytes left out; the server's limit is 10240000 bytes]");
  EXPECT_EQ(ReportCutMarker(1, 2, 1),
            u"（中略：1 行、2 バイトを省略しました。サーバーの上限は 1 バイトです） / "
            u"[cut: 1 line, 2 bytes left out; the server's limit is 1 byte]");
}

// The cut as it will go out: the lines kept are the report's first and last ones, the marker
// between them counts exactly what is missing, and the messages with the cut and with the whole
// report weigh what the plan says.
void ExpectCutFits(const std::vector<std::u16string>& report, uint64_t limit,
                   const TReportCut& plan) {
  const TStrings whole = LinesOf(report);
  TStrings cut;
  BuildCutReport(whole, plan, cut);
  const std::vector<std::u16string> lines = VectorOf(cut);
  ASSERT_EQ(lines.size(), static_cast<size_t>(plan.HeadLines + 1 + plan.TailLines));
  const auto head = static_cast<size_t>(plan.HeadLines);
  const auto tail = static_cast<size_t>(plan.TailLines);
  EXPECT_TRUE(std::equal(lines.begin(), lines.begin() + static_cast<long>(head), report.begin()));
  EXPECT_TRUE(std::equal(lines.end() - static_cast<long>(tail), lines.end(),
                         report.end() - static_cast<long>(tail)));
  uint64_t omittedBytes = 0;
  for (size_t i = head; i < report.size() - tail; ++i) omittedBytes += Utf8Bytes(report[i]) + 2;
  EXPECT_EQ(plan.OmittedBytes, omittedBytes);
  EXPECT_EQ(lines[head], ReportCutMarker(report.size() - head - tail, omittedBytes, limit));

  const auto msg = ReportMessage(cut);
  const Written out = Write(*msg);
  EXPECT_EQ(plan.CutMessageBytes, out.bytes.size());
  const auto wholeMsg = ReportMessage(whole);
  EXPECT_EQ(plan.WholeMessageBytes, Write(*wholeMsg).bytes.size());
}

TEST(ReportCutTest, AReportLargerThanTheLimitKeepsItsStartAndItsEnd) {
  const uint64_t header = ReportHeaderBytes();
  for (const uint64_t limit : {uint64_t{100000}, uint64_t{1000000}}) {
    SCOPED_TRACE(limit);
    const std::vector<std::u16string> report = NumberedReport(2 * limit);
    const std::optional<TReportCut> plan = PlanReportCut(LinesOf(report), header, limit);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->TotalLines, static_cast<int>(report.size()));
    EXPECT_LE(plan->CutMessageBytes, limit - kReportCutMargin);
    // Short lines: the room is used to within a line or two.
    EXPECT_GT(plan->CutMessageBytes, limit - kReportCutMargin - 400);
    ExpectCutFits(report, limit, *plan);
    // A quarter of the room for the start, the rest for the end.
    uint64_t headBytes = 0, tailBytes = 0;
    for (int i = 0; i < plan->HeadLines; ++i)
      headBytes += Utf8Bytes(report[static_cast<size_t>(i)]) + 2;
    for (int i = 0; i < plan->TailLines; ++i)
      tailBytes += Utf8Bytes(report[report.size() - 1 - static_cast<size_t>(i)]) + 2;
    EXPECT_NEAR(static_cast<double>(tailBytes) / static_cast<double>(headBytes), 3.0, 0.05);
  }
}

TEST(ReportCutTest, OnlyAMessageOverTheLimitLessTheMarginIsCut) {
  const uint64_t header = ReportHeaderBytes();
  const std::vector<std::u16string> report = NumberedReport(60000);
  const TStrings lines = LinesOf(report);
  const uint64_t whole = ReportMessageBytes(header, ReportBodyBytes(lines));
  EXPECT_FALSE(PlanReportCut(lines, header, whole + kReportCutMargin));
  EXPECT_FALSE(PlanReportCut(lines, header, uint64_t{1} << 40));
  const std::optional<TReportCut> plan = PlanReportCut(lines, header, whole + kReportCutMargin - 1);
  ASSERT_TRUE(plan);
  ExpectCutFits(report, whole + kReportCutMargin - 1, *plan);
  EXPECT_FALSE(PlanReportCut(TStrings(), header, 1));
}

// A line too long for the room on one side leaves that side's room to the other.
TEST(ReportCutTest, ALongLineGivesItsRoomToTheOtherSide) {
  const uint64_t header = ReportHeaderBytes(), limit = 60000;
  const std::u16string huge(100000, u'z');
  std::vector<std::u16string> report = NumberedReport(50000);
  report.push_back(huge);
  std::optional<TReportCut> plan = PlanReportCut(LinesOf(report), header, limit);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->TailLines, 0);
  EXPECT_GT(plan->CutMessageBytes, limit - kReportCutMargin - 400);
  ExpectCutFits(report, limit, *plan);

  report.pop_back();
  report.insert(report.begin(), huge);
  plan = PlanReportCut(LinesOf(report), header, limit);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->HeadLines, 0);
  EXPECT_GT(plan->CutMessageBytes, limit - kReportCutMargin - 400);
  ExpectCutFits(report, limit, *plan);
}

// A limit below the header and the margin leaves room for no line: the marker alone goes out,
// unless the report is no larger than that.
TEST(ReportCutTest, ALimitWithNoRoomForLinesLeavesTheMarker) {
  const uint64_t header = ReportHeaderBytes();
  const std::vector<std::u16string> report = NumberedReport(5000);
  for (const uint64_t limit : {uint64_t{1}, uint64_t{300}, kReportCutMargin + 300}) {
    SCOPED_TRACE(limit);
    const std::optional<TReportCut> plan = PlanReportCut(LinesOf(report), header, limit);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->HeadLines, 0);
    EXPECT_EQ(plan->TailLines, 0);
    ExpectCutFits(report, limit, *plan);
  }
  EXPECT_FALSE(PlanReportCut(LinesOf({u"a", u"b"}), header, 1));
}

TEST(ReportCutTest, CutReportToFitSwapsTheBodyOnlyForALimitPassed) {
  const std::vector<std::u16string> report = NumberedReport(100000);
  const auto io = MakeComponent<TScriptedIOHandler>();
  struct Case {
    std::vector<std::u16string> capabilities;
    bool cut;
  } const cases[] = {
      {{u"AUTH LOGIN", u"SIZE 50000"}, true},
      {{u"AUTH LOGIN", u"SIZE 10240000"}, false},
      {{u"AUTH LOGIN", u"SIZE"}, false},
      {{u"AUTH LOGIN"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.capabilities.back()));
    const auto msg = ReportMessage(LinesOf(report));
    TStrings whole;
    const std::optional<TReportCut> plan =
        CutReportToFit(*msg, LinesOf(c.capabilities), io->DefStringEncoding(), whole);
    EXPECT_EQ(plan.has_value(), c.cut);
    if (c.cut) {
      EXPECT_EQ(VectorOf(whole), report);
      EXPECT_EQ(msg->Body().Count(), plan->HeadLines + 1 + plan->TailLines);
      // Measured from the message's own header block.
      EXPECT_EQ(Write(*msg).bytes.size(), plan->CutMessageBytes);
      EXPECT_LE(plan->CutMessageBytes, 50000 - kReportCutMargin);
    } else {
      EXPECT_EQ(whole.Count(), 0);
      EXPECT_EQ(VectorOf(msg->Body()), report);
    }
  }
}

}  // namespace
