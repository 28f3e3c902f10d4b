// SPDX-License-Identifier: MIT
// Message stream throughput: the report message with bodies of 1, 16 and 64 MB, base64-encoded
// and written through a transport that discards the bytes, with OpenSSL's EVP_EncodeBlock on
// the same bytes as the reference for the encoder; and the peak memory of building and
// streaming a large body.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "ReportShapes.h"
#include "mail/IdCoderMIME.h"
#include "mail/IdMessage.h"
#include "mail/IdMessageWriter.h"
#include "report/Unit_Mail.h"
#include "transport/IdIOHandler.h"
#include "transport/IdStack.h"

namespace {

// A transport that takes every byte and keeps none: counts bytes and writes.
class DiscardIOHandler : public TIdIOHandler {
 public:
  explicit DiscardIOHandler(TComponent* owner) : TIdIOHandler(owner) {}
  int64_t ByteCount = 0;
  int64_t WriteCount = 0;
  int32_t ReadDataFromSource(TIdBytes&) override { return 0; }
  int32_t WriteDataToTarget(const TIdBytes&, int32_t, int32_t length) override {
    ByteCount += length;
    ++WriteCount;
    return length;
  }
  bool SourceIsAvailable() override { return Opened(); }
  int32_t CheckForError(int32_t result) override { return result; }
  void RaiseError(int32_t error) override { GStack->RaiseSocketError(error); }
  void CheckForDisconnect(bool, bool) override {}
};

constexpr int64_t kMB = 1024 * 1024;

// Report-like text: lines of 75 printable characters with a few non-ASCII ones, CR LF ends.
std::u16string BodyText(int64_t bytes) {
  std::u16string text;
  text.reserve(static_cast<size_t>(bytes) + 128);
  uint32_t x = 12345;
  while (static_cast<int64_t>(text.size()) < bytes) {
    for (int i = 0; i < 75; ++i) {
      x = x * 1103515245u + 12345u;
      text += static_cast<char16_t>(u' ' + (x >> 16) % 95);
    }
    text += u"\r\n";
  }
  text.resize(static_cast<size_t>(bytes) - 2);
  text += u"\r\n";
  return text;
}

std::unique_ptr<TIdMessage> ReportMessage(std::u16string_view body) {
  auto msg = MakeComponent<TIdMessage>();
  BuildReportMessage(*msg, u"RoZivedu3", u"reports@rozivedu3.example", u"support@rozivedu3.example",
                     u"RoZivedu3バグ報告", u"<0123456789abcdef0123456789abcdef@rozivedu3.example>");
  msg->Body().SetText(body);
  return msg;
}

std::unique_ptr<DiscardIOHandler> DiscardingTransport() {
  auto io = MakeComponent<DiscardIOHandler>();
  io->Open();
  return io;
}

int64_t PeakRssBytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

// Runs first, before anything else has touched large amounts of memory: the growth of the
// peak resident size while the body text is built, put into the message and streamed.
void BM_PeakMemoryBuildAndStream(benchmark::State& state) {
  const int64_t bytes = state.range(0) * kMB;
  int64_t before = 0, afterBuild = 0, afterStream = 0;
  for (auto _ : state) {
    before = PeakRssBytes();
    std::unique_ptr<TIdMessage> msg;
    {
      const std::u16string text = BodyText(bytes);
      msg = ReportMessage(text);
    }
    afterBuild = PeakRssBytes();
    auto io = DiscardingTransport();
    TIdMessageWriter(*io).SendMsg(*msg);
    afterStream = PeakRssBytes();
    benchmark::DoNotOptimize(io->ByteCount);
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / kMB;
  state.counters["peak_growth_build_MB"] = static_cast<double>(afterBuild - before) / kMB;
  state.counters["peak_growth_stream_MB"] = static_cast<double>(afterStream - afterBuild) / kMB;
  state.counters["peak_growth_per_body_byte"] =
      static_cast<double>(afterStream - before) / static_cast<double>(bytes);
}
BENCHMARK(BM_PeakMemoryBuildAndStream)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The whole DATA-phase stream of the report message (header block, empty line, base64 body
// lines) through the writer into a discarding transport. Second argument: 0 for lines of 75
// characters, 1 for a body of empty lines only (the most lines a size can hold), 2 for the mixed
// Japanese and ASCII report (its size counted in UTF-8 bytes).
void BM_MessageStream(benchmark::State& state) {
  const int64_t bytes = state.range(0) * kMB;
  std::u16string text;
  if (state.range(1) == 0) {
    text = BodyText(bytes);
  } else if (state.range(1) == 2) {
    text = bench::MixedReportText(bytes);
  } else {
    for (int64_t i = 0; i < bytes / 2; ++i) text += u"\r\n";
  }
  auto msg = ReportMessage(text);
  text = std::u16string();
  auto io = DiscardingTransport();
  for (auto _ : state) {
    io->WriteCount = 0;
    TIdMessageWriter(*io).SendMsg(*msg);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["transport_writes"] = static_cast<double>(io->WriteCount);
}
BENCHMARK(BM_MessageStream)
    ->Args({16, 2})
    ->Args({64, 2})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond);

std::vector<uint8_t> BodyBytes(int64_t bytes) {
  const std::u16string text = BodyText(bytes);
  return std::vector<uint8_t>(text.begin(), text.end());  // ASCII text: one byte per character
}

// Our base64 body encoder (76-character lines with CR LF) on the body bytes.
void BM_EncoderMIME(benchmark::State& state) {
  const auto in = BodyBytes(state.range(0) * kMB);
  std::string out(TIdMessageEncoderMIME::EncodedLinesSize(in.size()), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(TIdMessageEncoderMIME::EncodeLines(in.data(), in.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_EncoderMIME)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The plain encoder without line breaks, the same job as EVP_EncodeBlock.
void BM_EncoderMIMEBlock(benchmark::State& state) {
  const auto in = BodyBytes(state.range(0) * kMB);
  const TIdEncoderMIME enc;
  std::string out((in.size() + 2) / 3 * 4, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(enc.InternalEncode(in.data(), in.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_EncoderMIMEBlock)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// Reference: OpenSSL's block encoder on the same bytes.
void BM_OpenSSL_EVP_EncodeBlock(benchmark::State& state) {
  const auto in = BodyBytes(state.range(0) * kMB);
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             in.data(), static_cast<int>(in.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_OpenSSL_EVP_EncodeBlock)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
