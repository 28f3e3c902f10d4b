// SPDX-License-Identifier: MIT
// The text kernels the program uses, and the vector ones where there are any, against the
// portable ones on the same input: the input's bytes as they are (at every alignment), and
// read as UTF-16, with output rooms taken from the input itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "support/TextKernelSets.h"

namespace {

using KernelSet = TextKernelSet;
constexpr const TextKernelSet& kScalar = kScalarTextKernels;

// memcmp for results that may be empty, whose vectors' data() may then be null.
bool Same(const void* a, const void* b, size_t bytes) {
  return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

void CheckBytes(const KernelSet& k, const char* bytes, size_t n) {
  std::vector<char16_t> expected(n), got(n);
  const size_t line = kScalar.widenAsciiLine(bytes, n, expected.data());
  FUZZ_CHECK(k.widenAsciiLine(bytes, n, got.data()) == line);
  FUZZ_CHECK(Same(got.data(), expected.data(), line * sizeof(char16_t)));
  const size_t ascii = kScalar.widenAscii(bytes, n, expected.data());
  FUZZ_CHECK(k.widenAscii(bytes, n, got.data()) == ascii);
  FUZZ_CHECK(Same(got.data(), expected.data(), ascii * sizeof(char16_t)));
  size_t written = 0;
  size_t gotWritten = 0;
  const size_t took = kScalar.utf8LineToUtf16(bytes, n, expected.data(), written);
  FUZZ_CHECK(k.utf8LineToUtf16(bytes, n, got.data(), gotWritten) == took);
  FUZZ_CHECK(gotWritten == written);
  FUZZ_CHECK(Same(got.data(), expected.data(), written * sizeof(char16_t)));
  const auto* data = reinterpret_cast<const uint8_t*>(bytes);
  std::vector<char> lines(Base64LinesRoom(n)), gotLines(lines.size());
  const size_t chars = kScalar.base64Lines(data, n, lines.data());
  FUZZ_CHECK(k.base64Lines(data, n, gotLines.data()) == chars);
  FUZZ_CHECK(Same(gotLines.data(), lines.data(), chars));
}

void CheckUnits(const KernelSet& k, const char16_t* text, size_t n, size_t room, bool lfAsCrlf) {
  FUZZ_CHECK(k.findLF(text, n) == kScalar.findLF(text, n));
  FUZZ_CHECK(k.plainRun(text, n) == kScalar.plainRun(text, n));
  std::vector<uint8_t> expected(room), got(room);
  const size_t wrote = kScalar.utf16ToUtf8(text, n, expected.data(), room, lfAsCrlf);
  FUZZ_CHECK(k.utf16ToUtf8(text, n, got.data(), room, lfAsCrlf) == wrote);
  FUZZ_CHECK(Same(got.data(), expected.data(), wrote));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t offset = in.ConsumeIntegralInRange<size_t>(0, 15);
  const bool lfAsCrlf = in.ConsumeBool();
  const auto roomShare = in.ConsumeIntegral<uint8_t>();
  const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();

  // The bytes at the offset in a buffer that ends where they do.
  std::vector<char> bytes(offset + rest.size());
  // memcpy must not see the null pointers of empty vectors, even for no bytes.
  if (!rest.empty()) std::memcpy(bytes.data() + offset, rest.data(), rest.size());
  const size_t n = rest.size();
  // The same bytes as UTF-16 units in the machine's order.
  const size_t units = rest.size() / 2;
  std::vector<char16_t> text(offset + units);
  if (units > 0) std::memcpy(text.data() + offset, rest.data(), units * sizeof(char16_t));
  const size_t room = 3 * units * roomShare / 255;
  for (const KernelSet& k : kCandidateTextKernels) {
    CheckBytes(k, bytes.data() + offset, n);
    CheckUnits(k, text.data() + offset, units, room, lfAsCrlf);
  }
  return 0;
}
