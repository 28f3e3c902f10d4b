// SPDX-License-Identifier: MIT
// The stages a report passes through before it reaches the wire, each on its own, so that a
// regression in one shows without a mail server: loading and decoding the file, splitting the
// text into lines, converting the lines to UTF-8, and the base64 body lines (the whole message
// stream into a discarding transport is in MessageStreamBench). Sizes 1, 16 and 64 MB of report
// text; ASCII, Japanese and the mix of both (ReportShapes.h) where the character mix matters.
// BM_LoadAndEncodePeak gives the peak memory of loading a report and writing its message, for
// every shape, both ways a report can be held (as its UTF-8, and as UTF-16).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "ReportShapes.h"
#include "base/SysUtils.h"
#include "mail/IdCoderMIME.h"
#include "mail/IdMessage.h"
#include "mail/IdMessageWriter.h"
#include "platform/TextFileLoad.h"
#include "report/Unit_Mail.h"
#include "transport/IdGlobal.h"
#include "transport/IdStack.h"

namespace {

constexpr int64_t kMB = 1024 * 1024;

enum Shape { kAscii = 0, kJapanese = 1, kMixed = 2 };

// Report-like lines of about 60 characters, CR LF ends, Japanese: 3-byte characters; mixed:
// Japanese lines with ASCII ones between.
std::u16string ReportText(int64_t bytes, int shape) {
  if (shape == kMixed) return bench::MixedReportText(bytes);
  const bool japanese = shape == kJapanese;
  const std::u16string ascii = u"0000000 RoZivedu3 trace: at Editor.Save (line 123) abcdefgh";
  const std::u16string jp = u"0000000 エディタの保存中に例外が発生しました。再現手順を以下に";
  const std::u16string& line = japanese ? jp : ascii;
  const int64_t lineBytes = static_cast<int64_t>(Utf16ToUtf8(line).size()) + 2;
  std::u16string text;
  text.reserve(static_cast<size_t>(bytes / lineBytes + 1) * (line.size() + 2));
  for (int64_t n = 0; n + lineBytes <= bytes; n += lineBytes) {
    text += line;
    text += u"\r\n";
  }
  return text;
}

// A UTF-8 report file (with a byte-order mark, or without one and so read in the system's code
// page, UTF-8 in the C locale) that lives as long as the benchmark.
class ReportFile {
 public:
  ReportFile(int64_t bytes, int shape, bool marked) {
    char name[] = "/tmp/davozavev-bench-report-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    path_ = name;
    const std::string data = (marked ? "\xEF\xBB\xBF" : "") + Utf16ToUtf8(ReportText(bytes, shape));
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    if (!ok) path_.clear();
  }
  ~ReportFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Opening, reading and decoding the report file into lines, as the program starts. The second
// argument: 0 ASCII, 1 Japanese, both marked UTF-8; 2 ASCII, 3 Japanese, both unmarked; 4 mixed,
// marked (as the editor writes it).
void BM_LoadAndDecode(benchmark::State& state) {
  const int64_t bytes = state.range(0) * kMB;
  const int shape = state.range(1) == 4 ? kMixed : static_cast<int>(state.range(1) % 2);
  const ReportFile file(bytes, shape, state.range(1) < 2 || state.range(1) == 4);
  if (file.Path().empty()) {
    state.SkipWithError("cannot write the report file");
    return;
  }
  const std::u16string path = Utf8ToUtf16(file.Path());
  for (auto _ : state) {
    auto sl = std::make_unique<TStringList>();
    sl->LoadFromFile(path);
    benchmark::DoNotOptimize(sl->Count());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Splitting the report text into the body's lines.
void BM_SplitLines(benchmark::State& state) {
  const int64_t bytes = state.range(0) * kMB;
  const std::u16string text = ReportText(bytes, kAscii);
  for (auto _ : state) {
    TStrings lines;
    lines.SetText(text);
    benchmark::DoNotOptimize(lines.Count());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The body's lines (held each with one LF) to UTF-8 with CR LF into a caller's array, in slices
// as the message writer converts a body. Second argument: the shape (0 ASCII, 1 Japanese,
// 2 mixed).
void BM_Utf8Conversion(benchmark::State& state) {
  const int64_t bytes = state.range(0) * kMB;
  TStrings body;
  body.SetText(ReportText(bytes, static_cast<int>(state.range(1))));
  const std::u16string_view text = body.HeldText();
  TIdUTF8Encoding utf8;
  constexpr size_t kSlice = 8192;
  TIdBytes out(3 * kSlice);
  for (auto _ : state) {
    int64_t total = 0;
    for (size_t p = 0; p < text.size(); p += kSlice) {
      const size_t n = std::min(kSlice, text.size() - p);
      total += utf8.GetBytesLFAsCRLF(text.data() + p, static_cast<int32_t>(n), out.data(),
                                     static_cast<int32_t>(out.size()));
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Base64 in 76-character lines, in the pieces the message writer hands to the transport.
void BM_Base64Pieces(benchmark::State& state) {
  const int64_t bytes = state.range(0) * kMB;
  const std::string in = Utf16ToUtf8(ReportText(bytes, kAscii));
  constexpr size_t kPiece = 210 * TIdMessageEncoderMIME::kLineBytes;
  std::string out(TIdMessageEncoderMIME::EncodedLinesSize(kPiece), '\0');
  for (auto _ : state) {
    size_t total = 0;
    for (size_t p = 0; p < in.size(); p += kPiece) {
      total += TIdMessageEncoderMIME::EncodeLines(reinterpret_cast<const uint8_t*>(in.data()) + p,
                                                  std::min(kPiece, in.size() - p), out.data());
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// A transport that takes every byte and keeps none.
class DiscardIOHandler : public TIdIOHandler {
 public:
  explicit DiscardIOHandler(TComponent* owner) : TIdIOHandler(owner) {}
  int32_t ReadDataFromSource(TIdBytes&) override { return 0; }
  int32_t WriteDataToTarget(const TIdBytes&, int32_t, int32_t length) override { return length; }
  bool SourceIsAvailable() override { return Opened(); }
  int32_t CheckForError(int32_t result) override { return result; }
  void RaiseError(int32_t error) override { GStack->RaiseSocketError(error); }
  void CheckForDisconnect(bool, bool) override {}
};

// A field of /proc/self/status in MB (VmRSS, VmHWM).
double StatusMB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

// The report file of a shape as bench/e2e_bench.py writes it: 0 mixed (64 MB, marked), 1 ASCII
// (64 MB), 2 Japanese (16 MB, marked), 3 empty lines (16 MB of CR LF), 4 one line (16 MB).
std::string ShapeBytes(int shape) {
  switch (shape) {
    case 0:
      return "\xEF\xBB\xBF" + Utf16ToUtf8(ReportText(64 * kMB, kMixed));
    case 1:
      return Utf16ToUtf8(ReportText(64 * kMB, kAscii));
    case 2:
      return "\xEF\xBB\xBF" + Utf16ToUtf8(ReportText(16 * kMB, kJapanese));
    case 3: {
      std::string text;
      for (int64_t i = 0; i < 8 * kMB; ++i) text += "\r\n";
      return text;
    }
    default:
      return std::string(static_cast<size_t>(16 * kMB - 2), 'x') + "\r\n";
  }
}

// Loading a report file and writing its message into a transport that keeps nothing, as the
// program sends it; the counters give the memory this took at its peak beyond what the process
// held before (peak_MB), and that over the report's size. The second argument: 1 the lines held
// as UTF-8 (as the program holds them), 0 decoded to UTF-16 (the way before). The peak is the
// kernel's high-water mark, reset before each run (/proc/self/clear_refs).
void BM_LoadAndEncodePeak(benchmark::State& state) {
  const std::string bytes = ShapeBytes(static_cast<int>(state.range(0)));
  char name[] = "/tmp/davozavev-bench-report-XXXXXX";
  const int fd = mkstemp(name);
  const bool ok =
      fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) close(fd);
  if (!ok) {
    state.SkipWithError("cannot write the report file");
    return;
  }
  const std::u16string path = Utf8ToUtf16(name);
  // Large blocks from their own mappings, given back when freed, so that memory a run before
  // freed does not stand in the resident set as the next one starts (glibc would otherwise raise
  // its threshold and keep them in the heap).
  mallopt(M_MMAP_THRESHOLD, 1 << 17);
  const double reportMB = static_cast<double>(bytes.size()) / kMB;
  double peak = 0;
  for (auto _ : state) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = StatusMB("VmRSS");
    {
      auto sl = std::make_unique<TStringList>();
      sl->SetHoldUtf8(state.range(1) != 0);
      sl->LoadFromFile(path);
      auto msg = MakeComponent<TIdMessage>();
      BuildReportMessage(*msg, u"RoZivedu3", u"reports@rozivedu3.example",
                         u"support@rozivedu3.example", u"RoZivedu3バグ報告", u"<id@example>");
      msg->Body().TakeLines(*sl);
      auto io = MakeComponent<DiscardIOHandler>();
      io->Open();
      TIdMessageWriter(*io, nullptr).SendMsg(*msg, false);
    }
    peak = std::max(peak, StatusMB("VmHWM") - before);
  }
  unlink(name);
  state.counters["report_MB"] = reportMB;
  state.counters["peak_MB"] = peak;
  state.counters["peak_per_report"] = peak / reportMB;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_LoadAndEncodePeak)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 0}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndDecode)
    ->Args({16, 4})
    ->Args({64, 4})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Args({16, 1})
    ->Args({64, 2})
    ->Args({16, 3})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitLines)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8Conversion)
    ->Args({16, 2})
    ->Args({64, 2})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Pieces)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
