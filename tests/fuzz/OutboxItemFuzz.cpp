// SPDX-License-Identifier: MIT
// The stored form of a kept report. Arbitrary bytes: the parser never crashes, and what it
// accepts is exactly what the writer writes for the item it returns (one form per item, so a
// damaged item can never pass for another; an item of the earlier format, without a Message-ID,
// reads as the same item in today's). An item made from the input: it comes back equal.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "FuzzSupport.h"
#include "report/OutboxItem.h"

namespace {

std::u16string Utf16From(FuzzedDataProvider& data, size_t maxUnits) {
  std::u16string s;
  const size_t n = data.ConsumeIntegralInRange<size_t>(0, maxUnits);
  for (size_t i = 0; i < n && data.remaining_bytes() >= 2; ++i)
    s += static_cast<char16_t>(data.ConsumeIntegral<uint16_t>());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  TOutboxItem parsed;
  if (ParseOutboxItem(input, parsed)) {
    const std::string written = SerializeOutboxItem(parsed);
    if (input.rfind("DaVozavev-outbox 1\n", 0) == 0) {
      // Today's form has the Message-ID line after the first attempt's, empty here.
      FUZZ_CHECK(parsed.MessageId.empty());
      std::string earlier = written;
      const size_t id = earlier.find("message-id \n");
      FUZZ_CHECK(id != std::string::npos);
      earlier.erase(id, 12);
      earlier[17] = '1';
      FUZZ_CHECK(earlier == input);
    } else {
      FUZZ_CHECK(written == input);
    }
  }

  FuzzedDataProvider data(bytes, size);
  TOutboxItem item;
  item.FirstAttemptMs = data.ConsumeIntegralInRange<int64_t>(0, 999999999999999);
  item.Attempts = data.ConsumeIntegralInRange<int32_t>(0, INT32_MAX);
  item.LastAttemptMs = data.ConsumeIntegralInRange<int64_t>(0, 999999999999999);
  item.LastFailureClass = Utf16From(data, 40);
  item.LastFailure = Utf16From(data, 600);
  if (data.ConsumeBool()) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    item.MessageId = u"<";
    for (int i = 0; i < 32; ++i) item.MessageId += kHex[data.ConsumeIntegralInRange(0, 15)];
    item.MessageId += u"@rozivedu3.example>";
  }
  // Report text as the loader leaves it: whole lines, no CR.
  for (char16_t c : Utf16From(data, 400)) item.ReportText += c == u'\r' ? u'\n' : c;
  if (!item.ReportText.empty() && item.ReportText.back() != u'\n') item.ReportText += u'\n';
  const std::string stored = SerializeOutboxItem(item);
  TOutboxItem back;
  FUZZ_CHECK(ParseOutboxItem(stored, back));
  FUZZ_CHECK(back.FirstAttemptMs == item.FirstAttemptMs && back.Attempts == item.Attempts &&
             back.LastAttemptMs == item.LastAttemptMs && back.ReportText == item.ReportText &&
             back.MessageId == item.MessageId);
  FUZZ_CHECK(back.LastFailure.size() <= 500 && back.LastFailureClass.size() <= 500);
  FUZZ_CHECK(SerializeOutboxItem(back) == stored);
  return 0;
}
