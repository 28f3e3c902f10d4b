// SPDX-License-Identifier: MIT
// What the outbox costs a run that has nothing kept: the look for the user's outbox when there is
// none (the usual case), and the look, the lock and the listing of an empty one. Every accepted
// report pays one of the two after its submission.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "report/Outbox.h"

namespace {

struct TStateDir {
  std::string path;
  TStateDir() {
    char tmpl[] = "/tmp/davozavev-outbox-bench-XXXXXX";
    path = mkdtemp(tmpl);
    setenv("XDG_STATE_HOME", path.c_str(), 1);
  }
  ~TStateDir() { std::filesystem::remove_all(path); }
};

void BM_NoOutbox(benchmark::State& state) {
  const TStateDir dir;
  for (auto _ : state) {
    std::unique_ptr<TOutbox> outbox = TOutbox::OpenForUser(false, nullptr);
    benchmark::DoNotOptimize(outbox);
  }
}
BENCHMARK(BM_NoOutbox);

void BM_EmptyOutbox(benchmark::State& state) {
  const TStateDir dir;
  TOutbox::OpenForUser(true, nullptr);
  int sends = 0;
  for (auto _ : state) {
    std::unique_ptr<TOutbox> outbox = TOutbox::OpenForUser(false, nullptr);
    outbox->SendAll([&](TDateTime, const std::u16string&, TStrings&) {
      ++sends;
      return TMailSendResult{};
    });
  }
  if (sends != 0) state.SkipWithError("an empty outbox sent something");
}
BENCHMARK(BM_EmptyOutbox);

}  // namespace

BENCHMARK_MAIN();
