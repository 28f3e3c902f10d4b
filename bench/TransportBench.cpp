// SPDX-License-Identifier: MIT
// Cost of line reading and of the byte queue as the data grows: the time per byte must stay
// flat from 1 MB to 64 MB, and for a long line arriving one byte at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "transport/IdBuffer.h"
#include "transport/IdIOHandler.h"
#include "transport/IdStack.h"

namespace {

// Serves a fixed byte string in reads of at most chunk bytes.
class TStringSourceIOHandler : public TIdIOHandler {
 public:
  explicit TStringSourceIOHandler(TComponent* owner) : TIdIOHandler(owner) {}
  // The handler does not own this string; it must be set before the first read, since each read
  // dereferences it, and offset is where the next read starts.
  const std::string* data = nullptr;
  size_t offset = 0;
  size_t chunk = 32768;

  int32_t ReadDataFromSource(TIdBytes& VBuffer) override {
    // The smallest of the caller's buffer, chunk and the bytes left, so once offset reaches the
    // string's end every read returns 0.
    const size_t n = std::min({VBuffer.size(), chunk, data->size() - offset});
    std::memcpy(VBuffer.data(), data->data() + offset, n);
    offset += n;
    return static_cast<int32_t>(n);
  }
  int32_t WriteDataToTarget(const TIdBytes&, int32_t, int32_t ALength) override { return ALength; }
  bool SourceIsAvailable() override { return true; }
  int32_t CheckForError(int32_t ALastResult) override { return ALastResult; }
  void RaiseError(int32_t AError) override { GStack->RaiseSocketError(AError); }
  void CheckForDisconnect(bool, bool) override {}
  // Ignores the wait and answers only whether unread bytes remain.
  bool Readable(int32_t) override { return offset < data->size(); }
};

// Whole 80-byte lines (78 'x' plus CR LF) while they fit: 1 MiB, 1048576 bytes, gives 13107 lines,
// 1048560 bytes, and 16 bytes short.
std::string Lines(size_t totalBytes) {
  std::string line(78, 'x');
  line += "\r\n";
  std::string all;
  all.reserve(totalBytes);
  while (all.size() + line.size() <= totalBytes) all += line;
  return all;
}

void PerByte(benchmark::State& state, size_t bytesPerIteration) {
  const double total =
      static_cast<double>(bytesPerIteration) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  // kIsRate divides the byte total by the elapsed time and kInvert turns that over, so the counter
  // reads as time per byte.
  state.counters["time_per_byte"] =
      benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadLnLines(benchmark::State& state) {
  const std::string data = Lines(static_cast<size_t>(state.range(0)) << 20);
  auto io = MakeComponent<TStringSourceIOHandler>();
  io->data = &data;
  for (auto _ : state) {
    // Rewinding and reopening each pass makes every iteration read the whole string from its
    // start.
    io->offset = 0;
    io->Open();
    size_t lines = 0;
    // Also going on while the input buffer holds bytes, so that lines already pulled in are read
    // after the source is exhausted.
    while (io->offset < data.size() || !io->InputBufferIsEmpty()) {
      benchmark::DoNotOptimize(io->ReadLn());
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  PerByte(state, data.size());
}
BENCHMARK(BM_ReadLnLines)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ReadLnLongLineOneByteChunks(benchmark::State& state) {
  // With chunk 1 the single LF-ended line arrives in range+1 reads, 4097 of them for 4096.
  const std::string data = std::string(static_cast<size_t>(state.range(0)), 'y') + "\n";
  auto io = MakeComponent<TStringSourceIOHandler>();
  io->data = &data;
  io->chunk = 1;
  for (auto _ : state) {
    io->offset = 0;
    io->Open();
    benchmark::DoNotOptimize(io->ReadLn());
  }
  PerByte(state, data.size());
}
BENCHMARK(BM_ReadLnLongLineOneByteChunks)->Arg(4096)->Arg(8192)->Arg(16384);

// The input-buffer pattern: reads of 32 KB appended, 80-byte lines taken off the front.
void BM_BufferAppendRemove(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  const TIdBytes chunk(32768, 'z');
  for (auto _ : state) {
    TIdBuffer buffer;
    size_t appended = 0;
    while (appended < total) {
      // 32768 is no multiple of 80, so bytes carry over: 48 stay after the first append, then
      // 32816 less 410 lines leaves 16.
      buffer.Write(chunk);
      appended += chunk.size();
      while (buffer.Size() >= 80) buffer.Remove(80);
    }
    benchmark::DoNotOptimize(buffer.Size());
  }
  PerByte(state, total);
}
BENCHMARK(BM_BufferAppendRemove)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
