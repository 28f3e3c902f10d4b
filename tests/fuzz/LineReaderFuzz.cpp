// SPDX-License-Identifier: MIT
// The line reader of the buffered connection I/O over arbitrary bytes arriving in read chunks
// of random sizes, against the lines computed on the whole input at once: the same lines, the
// same line-length failures, and the end of the stream exactly after the last whole line.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "support/ScriptedIOHandler.h"
#include "transport/IdException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const std::u16string kTerminators[] = {u"\n", u"\r\n", u"--", u"\r\n.\r\n", u"a"};
  const std::u16string terminator = kTerminators[in.ConsumeIntegralInRange<size_t>(0, 4)];
  const size_t maxChunk = in.ConsumeIntegralInRange<size_t>(1, 40);
  // A small line limit now and then, so that both sides of it are reached.
  const int32_t maxLine = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(1, 64) : -1;
  const std::string stream = in.ConsumeRemainingBytesAsString();
  FuzzedDataProvider chunker(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());

  auto io = MakeComponent<TScriptedIOHandler>();
  io->SetReadTimeout(10000);
  io->Open();
  for (auto& c : Chunks(chunker, stream, maxChunk)) io->Data(std::move(c));
  io->Eof();
  const std::string term(terminator.begin(), terminator.end());
  const int32_t limit = maxLine > 0 ? maxLine : IdMaxLineLengthDefault;

  size_t p = 0;
  for (;;) {
    // The model: the next terminator found from the start of what is left.
    const size_t t = stream.find(term, p);
    const size_t lineEnd = t == std::string::npos ? stream.size() : t;
    const bool tooLong = lineEnd - p > static_cast<size_t>(limit);
    try {
      const std::u16string line =
          io->ReadLn(terminator, IdTimeoutDefault, maxLine, IdTextEncoding_8Bit());
      FUZZ_CHECK(!io->ReadLnTimedout());
      FUZZ_CHECK(t != std::string::npos && !tooLong);
      size_t n = lineEnd - p;
      if (terminator == u"\n" && n > 0 && stream[lineEnd - 1] == '\r') --n;
      FUZZ_CHECK(line.size() == n);
      for (size_t i = 0; i < n; ++i) FUZZ_CHECK(line[i] == static_cast<uint8_t>(stream[p + i]));
      p = lineEnd + term.size();
    } catch (const EIdReadLnMaxLineLengthExceeded&) {
      FUZZ_CHECK(tooLong);
      break;
    } catch (const EIdConnClosedGracefully&) {
      // A partial last line is never returned. One over the limit may still end this way
      // when it is shorter than the limit plus the terminator: the reader cannot yet tell
      // whether its last bytes start a terminator.
      FUZZ_CHECK(t == std::string::npos);
      FUZZ_CHECK(!tooLong || lineEnd - p < static_cast<size_t>(limit) + term.size());
      break;
    }
  }
  return 0;
}
