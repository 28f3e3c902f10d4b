// SPDX-License-Identifier: MIT
// Stages of the report text on its way to the message body: loading and decoding the file into
// a string list, splitting a text into lines, handing the loaded lines to the body, and walking
// the body's lines as the message writer does. Sizes in MiB; reports of short ASCII lines with
// CR LF, and (second argument 1, where given) the editor's mixed Japanese and ASCII report with
// its byte-order mark.
//
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAVOZAVEV_BENCH=ON
//   cmake --build build --target ReportTextBench && build/bench/ReportTextBench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ReportShapes.h"
#include "base/SysUtils.h"
#include "platform/TextFileLoad.h"

namespace {

std::string ReportBytes(int64_t mib, bool mixed = false) {
  if (mixed) return "\xEF\xBB\xBF" + Utf16ToUtf8(bench::MixedReportText(mib << 20));
  const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 abcdef\r\n";
  std::string bytes;
  bytes.reserve(static_cast<size_t>(mib << 20));
  while (bytes.size() + line.size() <= static_cast<size_t>(mib << 20)) bytes += line;
  return bytes;
}

// A report file in the temporary directory, removed at the end of the benchmark.
class ReportFile {
 public:
  explicit ReportFile(int64_t mib, bool mixed = false) {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/report-bench-XXXXXX";
    const int fd = mkstemp(path_.data());
    if (fd >= 0) close(fd);
    std::ofstream(path_, std::ios::binary) << ReportBytes(mib, mixed);
  }
  ~ReportFile() { std::remove(path_.c_str()); }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  std::u16string name() const { return Utf8ToUtf16(path_); }

 private:
  std::string path_;
};

// The loaded lines into the body: handed over where the list can (builds of the program since
// it can), else joined and split again, so that the benchmark also runs on older builds.
template <class List>
void FillBody(TStrings& body, List& loaded) {
  if constexpr (requires { body.TakeLines(loaded); })
    body.TakeLines(loaded);
  else
    body.SetText(loaded.Text());
}

void BM_LoadFromFile(benchmark::State& state) {
  const ReportFile file(state.range(0), state.range(1) != 0);
  const std::u16string name = file.name();
  for (auto _ : state) {
    TStringList sl;
    sl.LoadFromFile(name);
    benchmark::DoNotOptimize(sl.Count());
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_LoadFromFile)
    ->Args({16, 1})
    ->Args({64, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Unit(benchmark::kMillisecond);

void BM_SetText(benchmark::State& state) {
  const std::u16string text = Utf8ToUtf16(ReportBytes(state.range(0)));
  for (auto _ : state) {
    TStrings body;
    body.SetText(text);
    benchmark::DoNotOptimize(body.Count());
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_SetText)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// From the file to the filled message body: load, then hand over (or join and split).
void BM_FileToBody(benchmark::State& state) {
  const ReportFile file(state.range(0), state.range(1) != 0);
  const std::u16string name = file.name();
  for (auto _ : state) {
    TStrings body;
    {
      TStringList sl;
      sl.LoadFromFile(name);
      FillBody(body, sl);
    }
    benchmark::DoNotOptimize(body.Count());
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_FileToBody)
    ->Args({16, 1})
    ->Args({64, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Unit(benchmark::kMillisecond);

// Every line once, in order, the way the message writer reads the body.
void BM_WalkLines(benchmark::State& state) {
  TStrings body;
  body.SetText(Utf8ToUtf16(ReportBytes(state.range(0))));
  for (auto _ : state) {
    size_t chars = 0;
    for (const std::u16string& line : body.Lines()) chars += line.size();
    benchmark::DoNotOptimize(chars);
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_WalkLines)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The same without copying a line: views into the list's buffer.
void BM_WalkLineViews(benchmark::State& state) {
  TStrings body;
  body.SetText(Utf8ToUtf16(ReportBytes(state.range(0))));
  for (auto _ : state) {
    size_t chars = 0;
    for (const std::u16string_view line : body.LineViews()) chars += line.size();
    benchmark::DoNotOptimize(chars);
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_WalkLineViews)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
