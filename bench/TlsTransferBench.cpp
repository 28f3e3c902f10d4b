// SPDX-License-Identifier: MIT
// Transfer time of a large message body over TLS on loopback to a peer that reads as fast as it
// can, with the bounds of the message body switched on as the client has them (the write
// time-out without progress, the low-speed limit): what watching a write's progress costs the
// fast path. Writes of 16 KiB, as the message writer makes them; the time runs from the first
// write to the peer's answer after the last byte.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "smtp/IdSMTP.h"
#include "support/TlsTestServer.h"
#include "tls/IdSSLOpenSSL.h"
#include "transport/IdComponent.h"

namespace {

constexpr int32_t kWriteBytes = 16384;

void BM_TlsTransfer(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  const TIdBytes piece(kWriteBytes, 'x');
  for (auto _ : state) {
    TlsTestServer::Options options;
    options.session = [total](TestChannel& channel) {
      std::vector<char> buffer(1 << 20);
      size_t got = 0;
      while (got < total) {
        const ssize_t n = channel.Read(buffer.data(), buffer.size(), 10000);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      channel.WriteAll("250 ok\r\n");
      channel.Read(buffer.data(), 1, 10000);
    };
    TlsTestServer server(options);
    auto h = MakeComponent<TIdSSLIOHandlerSocketOpenSSL>();
    h->SetPassThrough(false);
    h->SetHost(u"localhost");
    h->SetPort(server.Port());
    h->SetConnectTimeout(10000);
    h->SetReadTimeout(10000);
    h->Open();
    h->SetSendLowSpeedLimit(IdSMTPLowSpeedLimitDefault, IdSMTPLowSpeedTimeDefault);
    const auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < total; sent += kWriteBytes) h->Write(piece);
    const bool answered = h->ReadLn() == u"250 ok";
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!answered) state.SkipWithError("no answer after the transfer");
    state.SetIterationTime(elapsed.count());
    h->SetSendLowSpeedLimit(0, 0);
    h->Close();
    server.WaitDone(10000);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total) * static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_TlsTransfer)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
