// SPDX-License-Identifier: MIT
// The kernels the program calls: the vector ones where the compiler targets SSE2, the portable
// ones in a build with DAVOZAVEV_SCALAR_KERNELS, which recompiles this file only.
#include "base/TextKernels.h"

namespace TextKernels {

#if defined(__SSE2__) && !defined(DAVOZAVEV_SCALAR_KERNELS)
namespace Chosen = Sse2;
const char* ActiveKernels() { return "sse2"; }
#else
namespace Chosen = Scalar;
const char* ActiveKernels() { return "scalar"; }
#endif

size_t FindLF(const char16_t* text, size_t n) { return Chosen::FindLF(text, n); }
size_t PlainRun(const char16_t* text, size_t n) { return Chosen::PlainRun(text, n); }
size_t WidenAsciiLine(const char* bytes, size_t n, char16_t* out) {
  return Chosen::WidenAsciiLine(bytes, n, out);
}
size_t WidenAscii(const char* bytes, size_t n, char16_t* out) {
  return Chosen::WidenAscii(bytes, n, out);
}
size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf) {
  return Chosen::Utf16ToUtf8(text, n, out, room, lfAsCrlf);
}
size_t Utf8LineToUtf16(const char* bytes, size_t n, char16_t* out, size_t& written) {
  return Chosen::Utf8LineToUtf16(bytes, n, out, written);
}
size_t Base64Lines(const uint8_t* in, size_t n, char* out) {
  return Chosen::Base64Lines(in, n, out);
}

}  // namespace TextKernels
