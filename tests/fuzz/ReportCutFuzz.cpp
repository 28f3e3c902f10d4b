// SPDX-License-Identifier: MIT
// Fitting a report to a server's size limit, from arbitrary input: a SIZE capability line is
// read as a model reads it; the message size counted from any lines (astral characters, lone
// surrogates, lines holding breaks of their own) is the size the writer writes; and a cut for
// any limit is the report's first and last lines around the marker, weighs what it says, fits
// the limit less the margin when it keeps any line, and is made only where it helps.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/LineList.h"
#include "mail/IdMessage.h"
#include "mail/IdMessageWriter.h"
#include "report/ReportCut.h"
#include "report/Unit_Mail.h"
#include "support/ScriptedIOHandler.h"

namespace {

// "SIZE" in any case, blanks, then a plain decimal number of at most 15 digits above 0, then
// nothing but blanks.
std::optional<uint64_t> ModelSize(std::u16string_view line) {
  std::vector<std::u16string> words;
  std::u16string word;
  for (const char16_t c : std::u16string(line) + u" ") {
    if (c == u' ' || c == u'\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.size() != 2 || words[0].size() != 4) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    const char16_t c = words[0][i];
    if ((c | 0x20) != u"size"[i] || c > 0x7F) return std::nullopt;
  }
  if (words[1].size() > 15) return std::nullopt;
  uint64_t value = 0;
  for (const char16_t c : words[1]) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Mostly "keyword blanks digits suffix" with each part varied, otherwise pieces in any order.
std::u16string SizeLine(FuzzedDataProvider& in) {
  static const std::u16string_view kKeywords[] = {u"SIZE",  u"size",      u"SiZe", u"SIZ", u"SIZES",
                                                  u"XSIZE", u"\u017Fize", u"AUTH", u""};
  static const std::u16string_view kBlanks[] = {u"", u" ", u"\t", u"  ", u" \t"};
  static const std::u16string_view kSuffixes[] = {u"", u" ", u" 1", u"M", u".5", u"\uFF11"};
  static const std::u16string_view kPieces[] = {u"SIZE", u" ", u"\t", u"0",      u"9",
                                                u"-",    u"+", u"=",  u"\uFF11", u"10240000"};
  const auto pick = [&in](const auto& table) {
    return table[in.ConsumeIntegralInRange<size_t>(0, std::size(table) - 1)];
  };
  std::u16string line;
  if (in.ConsumeIntegralInRange<int>(0, 4) > 0) {
    line += pick(kBlanks);
    line += pick(kKeywords);
    line += pick(kBlanks);
    const size_t digits = in.ConsumeIntegralInRange<size_t>(0, 20);
    for (size_t i = 0; i < digits; ++i)
      line += static_cast<char16_t>(u'0' + in.ConsumeIntegralInRange<int>(0, 9));
    line += pick(kSuffixes);
    line += pick(kBlanks);
  } else {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < n; ++i) line += pick(kPieces);
  }
  return line;
}

struct Written {
  std::string bytes;
  uint64_t headerBytes;
};

Written Write(const TStrings& body) {
  auto msg = MakeComponent<TIdMessage>();
  BuildReportMessage(*msg, u"RoZivedu3", u"reports@rozivedu3.example", u"support@rozivedu3.example",
                     u"RoZivedu3バグ報告", u"<0123456789abcdef0123456789abcdef@rozivedu3.example>");
  msg->SetDate(EncodeDateTime(2026, 12, 8, 20, 53, 46, 0));
  msg->Body().Assign(body);
  auto io = MakeComponent<TScriptedIOHandler>();
  io->Open();
  TIdMessageWriter(*io, nullptr).SendMsg(*msg, false);
  return {io->Written(),
          TIdMessageWriter::HeaderBlockBytes(msg->LastGeneratedHeaders(), io->DefStringEncoding())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool tz = [] { return setenv("TZ", "JST-9", 1) == 0; }();
  FUZZ_CHECK(tz);
  FuzzedDataProvider in(data, size);

  const std::u16string sizeLine = SizeLine(in);
  FUZZ_CHECK(ParseSizeCapability(sizeLine) == ModelSize(sizeLine));

  // The report: lines from a text, or entries added as they are (breaks and all).
  TStrings lines;
  if (in.ConsumeBool()) {
    lines.SetText(PaletteText(in, 600, true, true));
  } else {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < n; ++i) lines.Add(PaletteText(in, 80, true, true));
  }
  uint64_t body = 0;
  for (const std::u16string_view line : lines.LineViews()) {
    FUZZ_CHECK(Utf8Bytes(line) == Utf8Of(line).size());
    body += Utf8Of(line).size() + 2;
  }
  FUZZ_CHECK(ReportBodyBytes(lines) == body);
  const Written whole = Write(lines);
  const uint64_t header = whole.headerBytes;
  FUZZ_CHECK(ReportMessageBytes(header, body) == whole.bytes.size());

  // Limits below and above the margin, up to one the message fits.
  const uint64_t limit = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(1, header + 400)
                                          : kReportCutMargin + in.ConsumeIntegralInRange<uint64_t>(
                                                                   0, whole.bytes.size() + 100);
  const uint64_t allowed = limit > kReportCutMargin ? limit - kReportCutMargin : 0;
  const std::optional<TReportCut> plan = PlanReportCut(lines, header, limit);
  if (!plan) {
    // It fits, or there is nothing to cut, or the marker alone would weigh as much.
    const uint64_t markerOnly = ReportMessageBytes(
        header, Utf8Bytes(ReportCutMarker(static_cast<uint64_t>(lines.Count()), body, limit)) + 2);
    FUZZ_CHECK(whole.bytes.size() <= allowed || lines.Count() == 0 ||
               markerOnly >= whole.bytes.size());
    return 0;
  }
  FUZZ_CHECK(plan->TotalLines == lines.Count());
  FUZZ_CHECK(plan->HeadLines >= 0 && plan->TailLines >= 0 && plan->OmittedLines() >= 1);
  FUZZ_CHECK(plan->WholeMessageBytes == whole.bytes.size());
  FUZZ_CHECK(plan->CutMessageBytes < plan->WholeMessageBytes);
  if (plan->HeadLines + plan->TailLines > 0) FUZZ_CHECK(plan->CutMessageBytes <= allowed);
  TStrings cut;
  BuildCutReport(lines, *plan, cut);
  FUZZ_CHECK(cut.Count() == plan->HeadLines + 1 + plan->TailLines);
  uint64_t kept = 0;
  for (int i = 0; i < plan->HeadLines; ++i) {
    FUZZ_CHECK(cut.View(i) == lines.View(i));
    kept += Utf8Of(lines.View(i)).size() + 2;
  }
  for (int i = 0; i < plan->TailLines; ++i) {
    FUZZ_CHECK(cut.View(cut.Count() - 1 - i) == lines.View(lines.Count() - 1 - i));
    kept += Utf8Of(lines.View(lines.Count() - 1 - i)).size() + 2;
  }
  FUZZ_CHECK(plan->OmittedBytes == body - kept);
  FUZZ_CHECK(cut.View(plan->HeadLines) ==
             ReportCutMarker(static_cast<uint64_t>(plan->OmittedLines()), body - kept, limit));
  FUZZ_CHECK(Write(cut).bytes.size() == plan->CutMessageBytes);
  return 0;
}
