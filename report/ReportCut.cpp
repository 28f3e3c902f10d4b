// SPDX-License-Identifier: MIT
// Fitting a report to a server's declared size limit: the message's exact size from the
// report's lines, the choice of lines kept, and the line that stands for the others.
#include "report/ReportCut.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "base/LineList.h"
#include "base/SysUtils.h"
#include "mail/IdMessage.h"
#include "mail/IdMessageWriter.h"

namespace {

// Base64 body lines: 57 bytes make one line of 76 characters and CR LF.
constexpr uint64_t kLineBytes = 57;
constexpr uint64_t kWireLineBytes = 78;
// More digits than this is no size any server could mean.
constexpr size_t kMaxSizeDigits = 15;
// The tail is read backwards a run of lines at a time: the list finds a line from the start of
// its run, so that going back one line at a time would read each run's lines over and over.
constexpr int kBackwardRun = 256;

// UTF-8 is counted a block of characters at a time: a loop of a fixed count is one the compiler
// turns into vector code also where it weighs the cost of that most cheaply (GCC's -O2), so a
// report of 2 GiB is counted in under a second instead of several.
constexpr size_t kCountBlock = 4096;

// The bytes beyond one a character that the block's characters take in UTF-8, counting each
// half of a surrogate pair as a character of three bytes.
uint32_t BlockExtraBytes(const char16_t* p) {
  uint32_t extra = 0;
  for (size_t i = 0; i < kCountBlock; ++i) {
    const uint16_t c = p[i];
    extra += static_cast<uint32_t>(c >= 0x80) + static_cast<uint32_t>(c >= 0x800);
  }
  return extra;
}

// The surrogate pairs that start in the block (the character after it is read too).
uint32_t BlockPairs(const char16_t* p) {
  uint32_t pairs = 0;
  for (size_t i = 0; i < kCountBlock; ++i) {
    pairs += static_cast<uint32_t>((p[i] & 0xFC00) == 0xD800) &
             static_cast<uint32_t>((p[i + 1] & 0xFC00) == 0xDC00);
  }
  return pairs;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The blank-separated words of a line.
std::array<std::u16string_view, 3> FirstWords(std::u16string_view line, size_t& count) {
  std::array<std::u16string_view, 3> words;
  count = 0;
  size_t p = 0;
  while (count < words.size()) {
    while (p < line.size() && IsBlank(line[p])) ++p;
    if (p == line.size()) break;
    const size_t start = p;
    while (p < line.size() && !IsBlank(line[p])) ++p;
    words[count++] = line.substr(start, p - start);
  }
  return words;
}

// Bytes of one body line: its UTF-8 and CR LF.
uint64_t LineBytes(std::u16string_view line) { return Utf8Bytes(line) + 2; }

// The same, or more than cap without counting them for a line of more characters than that (a
// character takes a byte at least): a line of a gigabyte is not read again only to find that it
// does not fit.
uint64_t LineBytesWithin(std::u16string_view line, uint64_t cap) {
  return line.size() + 2 > cap ? cap + 1 : LineBytes(line);
}

std::u16string Counted(uint64_t n, std::u16string_view one, std::u16string_view many) {
  return IntToStr(static_cast<int64_t>(n)) + u" " + std::u16string(n == 1 ? one : many);
}

}  // namespace

std::optional<uint64_t> ParseSizeCapability(std::u16string_view ALine) {
  size_t count = 0;
  const auto words = FirstWords(ALine, count);
  if (count != 2 || !SameText(words[0], u"SIZE")) return std::nullopt;
  const std::u16string_view digits = words[1];
  if (digits.size() > kMaxSizeDigits) return std::nullopt;
  uint64_t value = 0;
  for (const char16_t c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<uint64_t> ServerSizeLimit(const TStrings& ACapabilities) {
  std::optional<uint64_t> limit;
  for (const std::u16string_view line : ACapabilities.LineViews()) {
    const std::optional<uint64_t> value = ParseSizeCapability(line);
    if (value && (!limit || *value < *limit)) limit = value;
  }
  return limit;
}

uint64_t Utf8Bytes(std::u16string_view AText) {
  // One byte a character, one more from U+0080 on and another from U+0800 on; a surrogate pair
  // (3 + 3 so far) is one 4-byte sequence, an unpaired surrogate U+FFFD's 3 bytes.
  const char16_t* const p = AText.data();
  const size_t n = AText.size();
  uint64_t bytes = n;
  size_t i = 0;
  for (; i + kCountBlock < n; i += kCountBlock)
    bytes += BlockExtraBytes(p + i) - uint64_t{2} * BlockPairs(p + i);
  for (; i < n; ++i) {
    const uint32_t c = p[i];
    bytes += static_cast<uint64_t>(c >= 0x80) + static_cast<uint64_t>(c >= 0x800);
    if (i + 1 < n && (c & 0xFC00) == 0xD800 && (p[i + 1] & 0xFC00) == 0xDC00) bytes -= 2;
  }
  return bytes;
}

uint64_t ReportBodyBytes(const TStrings& ALines) {
  // Lines held as UTF-8 are counted by their bytes, each LF going out as CR LF.
  if (ALines.HoldsUtf8()) return ALines.HeldUtf8().size() + static_cast<uint64_t>(ALines.Count());
  // The list holds every line followed by one LF, which goes out as CR LF; a character of a
  // line is never paired with the LF around it, so the held text counts as the lines do.
  return Utf8Bytes(ALines.HeldText()) + static_cast<uint64_t>(ALines.Count());
}

uint64_t ReportMessageBytes(uint64_t AHeaderBytes, uint64_t ABodyBytes) {
  const uint64_t lines = (ABodyBytes + kLineBytes - 1) / kLineBytes;
  return AHeaderBytes + 2 + (ABodyBytes + 2) / 3 * 4 + 2 * lines;
}

uint64_t MaxReportBodyBytes(uint64_t AHeaderBytes, uint64_t AMessageBytes) {
  if (AMessageBytes < AHeaderBytes + 2) return 0;
  const uint64_t room = AMessageBytes - AHeaderBytes - 2;
  // Whole lines, then as many 3-byte groups (4 characters each) as a last line of the rest
  // holds besides its CR LF.
  const uint64_t rest = room % kWireLineBytes;
  const uint64_t groups = rest >= 6 ? (rest - 2) / 4 : 0;
  return room / kWireLineBytes * kLineBytes + 3 * groups;
}

std::u16string ReportCutMarker(uint64_t AOmittedLines, uint64_t AOmittedBytes, uint64_t ALimit) {
  const auto dec = [](uint64_t n) { return IntToStr(static_cast<int64_t>(n)); };
  return u"（中略：" + dec(AOmittedLines) + u" 行、" + dec(AOmittedBytes) +
         u" バイトを省略しました。サーバーの上限は " + dec(ALimit) + u" バイトです） / [cut: " +
         Counted(AOmittedLines, u"line", u"lines") + u", " +
         Counted(AOmittedBytes, u"byte", u"bytes") + u" left out; the server's limit is " +
         Counted(ALimit, u"byte", u"bytes") + u"]";
}

std::optional<TReportCut> PlanReportCut(const TStrings& ALines, uint64_t AHeaderBytes,
                                        uint64_t ALimit) {
  const int count = ALines.Count();
  if (count == 0 || ALimit == 0) return std::nullopt;
  const uint64_t allowed = ALimit > kReportCutMargin ? ALimit - kReportCutMargin : 0;
  // Every character takes at most 3 bytes: most reports are far below any limit, and are not
  // counted at all (lines held as UTF-8 are counted at no cost).
  if (!ALines.HoldsUtf8()) {
    const uint64_t held = ALines.HeldText().size();
    if (ReportMessageBytes(AHeaderBytes, 3 * held - static_cast<uint64_t>(count)) <= allowed)
      return std::nullopt;
  }
  const uint64_t body = ReportBodyBytes(ALines);
  const uint64_t whole = ReportMessageBytes(AHeaderBytes, body);
  if (whole <= allowed) return std::nullopt;

  // The marker is made once the counts are known; its room is that of the longest it can be.
  const uint64_t markerRoom =
      LineBytes(ReportCutMarker(static_cast<uint64_t>(count), body, ALimit));
  const uint64_t bodyRoom = MaxReportBodyBytes(AHeaderBytes, allowed);
  const uint64_t room = bodyRoom > markerRoom ? bodyRoom - markerRoom : 0;

  // The bytes of the line at it, or more than cap (see LineBytesWithin); a line held as UTF-8
  // is its bytes.
  const bool heldUtf8 = ALines.HoldsUtf8();
  const auto measure = [heldUtf8](const TStrings::TLineIterator& it, uint64_t cap) {
    return heldUtf8 ? it.utf8().size() + uint64_t{2} : LineBytesWithin(it.view(), cap);
  };
  // Lines [from, end) from the start while used stays within budget; returns how many.
  const auto forward = [&](int from, int end, uint64_t budget, uint64_t& used) {
    int taken = 0;
    for (auto it = ALines.Lines().begin() + from; from + taken < end; ++it) {
      const uint64_t bytes = measure(it, budget - used);
      if (used + bytes > budget) break;
      used += bytes;
      ++taken;
    }
    return taken;
  };
  // Lines before end down to stop, from the last, the same way.
  const auto backward = [&](int end, int stop, uint64_t budget, uint64_t& used) {
    int taken = 0;
    // The views of the run's lines, or (held as UTF-8) their bytes, counted at once.
    std::vector<std::u16string_view> run;
    std::vector<uint64_t> runBytes;
    for (int hi = end; hi > stop;) {
      const int lo = std::max(stop, hi - kBackwardRun);
      run.clear();
      runBytes.clear();
      auto it = ALines.Lines().begin() + lo;
      for (int i = lo; i < hi; ++i, ++it) {
        if (heldUtf8)
          runBytes.push_back(it.utf8().size() + uint64_t{2});
        else
          run.push_back(it.view());
      }
      for (int i = hi - 1; i >= lo; --i) {
        const auto k = static_cast<size_t>(i - lo);
        const uint64_t bytes = heldUtf8 ? runBytes[k] : LineBytesWithin(run[k], budget - used);
        if (used + bytes > budget) return taken;
        used += bytes;
        ++taken;
      }
      hi = lo;
    }
    return taken;
  };

  TReportCut cut;
  cut.TotalLines = count;
  cut.Limit = ALimit;
  cut.WholeMessageBytes = whole;
  uint64_t headBytes = 0;
  uint64_t tailBytes = 0;
  cut.HeadLines = forward(0, count, room / 4, headBytes);
  cut.TailLines = backward(count, cut.HeadLines, room - headBytes, tailBytes);
  // The end stopped at a line too long for what was left: the start takes the rest.
  cut.HeadLines += forward(cut.HeadLines, count - cut.TailLines, room - tailBytes, headBytes);
  // The whole report is larger than the room, so at least one line is left out.
  cut.OmittedBytes = body - headBytes - tailBytes;
  const uint64_t marker = LineBytes(
      ReportCutMarker(static_cast<uint64_t>(cut.OmittedLines()), cut.OmittedBytes, ALimit));
  cut.CutMessageBytes = ReportMessageBytes(AHeaderBytes, headBytes + marker + tailBytes);
  // A limit too small for any line, and a report of a line or two shorter than the marker:
  // the marker alone would not help.
  if (cut.CutMessageBytes >= whole) return std::nullopt;
  return cut;
}

void BuildCutReport(const TStrings& ALines, const TReportCut& APlan, TStrings& ACut) {
  ACut.Clear();
  auto it = ALines.Lines().begin();
  for (int i = 0; i < APlan.HeadLines; ++i, ++it) ACut.Add(std::u16string(it.view()));
  ACut.Add(ReportCutMarker(static_cast<uint64_t>(APlan.OmittedLines()), APlan.OmittedBytes,
                           APlan.Limit));
  it = ALines.Lines().begin() + (APlan.TotalLines - APlan.TailLines);
  for (int i = 0; i < APlan.TailLines; ++i, ++it) ACut.Add(std::u16string(it.view()));
}

std::u16string ReportCutTraceText(const TReportCut& APlan) {
  const auto dec = [](uint64_t n) { return IntToStr(static_cast<int64_t>(n)); };
  return u"report cut to fit the server's limit of " + dec(APlan.Limit) + u" bytes: " +
         dec(static_cast<uint64_t>(APlan.OmittedLines())) + u" of its " +
         dec(static_cast<uint64_t>(APlan.TotalLines)) + u" lines (" + dec(APlan.OmittedBytes) +
         u" bytes) left out after line " + dec(static_cast<uint64_t>(APlan.HeadLines)) +
         u"; the message has " + dec(APlan.CutMessageBytes) + u" bytes instead of " +
         dec(APlan.WholeMessageBytes);
}

std::optional<TReportCut> CutReportToFit(TIdMessage& AMsg, const TStrings& ACapabilities,
                                         const IIdTextEncoding& AHeaderEncoding, TStrings& AWhole) {
  const std::optional<uint64_t> limit = ServerSizeLimit(ACapabilities);
  if (!limit) return std::nullopt;
  // The header block as it will go out; generating it again when the message is sent gives the
  // same lines (only a Date of "now" may grow by a character, which the margin covers).
  AMsg.GenerateHeader();
  const uint64_t header =
      TIdMessageWriter::HeaderBlockBytes(AMsg.LastGeneratedHeaders(), AHeaderEncoding);
  std::optional<TReportCut> plan = PlanReportCut(AMsg.Body(), header, *limit);
  if (!plan) return plan;
  TStrings cut;
  BuildCutReport(AMsg.Body(), *plan, cut);
  // Nothing below can fail: the lines only change hands.
  AWhole.TakeLines(AMsg.Body());
  AMsg.Body().TakeLines(cut);
  return plan;
}
