// SPDX-License-Identifier: MIT
// The report held as the UTF-8 it was read in against the report decoded to UTF-16 as it is read
// (the way before, the oracle), from arbitrary bytes behind any byte-order mark: both ways give
// the same failure or the same lines, text, body size, cut and message bytes. Run in a UTF-8
// locale, as on Linux, so that bytes without a mark are UTF-8 of the system's code page.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "platform/CodePages.h"
#include "platform/TextFileLoad.h"
#include "support/CompactReportCheck.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before the code page is first looked at, which fixes it for the process.
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("TZ", "JST-9", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kMarks[] = {"", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
  std::string bytes = kMarks[in.ConsumeIntegralInRange<size_t>(0, 3)];
  // Now and then a long run first, so that the input reaches past the loader's windows and
  // the writer's pieces.
  const size_t run = in.ConsumeIntegralInRange<size_t>(0, 3) == 0
                         ? in.ConsumeIntegralInRange<size_t>(0, 20000)
                         : 0;
  bytes += std::string(run, in.ConsumeBool() ? 'x' : '\n');
  bytes += in.ConsumeRemainingBytesAsString();

  const TReportPathOutcome held = RunReportPath(bytes, true);
  const TReportPathOutcome wide = RunReportPath(bytes, false);
  FUZZ_CHECK(held == wide);
  FUZZ_CHECK(!wide.heldUtf8);
  const bool utf8 =
      bytes.starts_with("\xEF\xBB\xBF") ||
      (GetACP() == 65001 && !bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF"));
  FUZZ_CHECK(held.failed || held.heldUtf8 == utf8);
  return 0;
}
