// SPDX-License-Identifier: MIT
// The inner loops over text that run over every character of a report: the search for line
// breaks, widening ASCII bytes to UTF-16, finding the long runs of ASCII in UTF-8, UTF-16 to
// UTF-8, and the base64 lines of the message body. Each kernel comes in a portable version
// (namespace Scalar) and, where the compiler targets SSE2, a vector one (namespace Sse2) that
// gives exactly the same results; both are always compiled where the vector one can be, so
// that they can be compared. The unqualified ones are those the program calls: the vector
// kernels where there are any, the portable ones when TextKernels.cpp is built with
// DAVOZAVEV_SCALAR_KERNELS (the CMake option of the same name, which recompiles that file
// only).
//
// Every kernel takes a whole buffer, so that the choice costs one call per run of text, not
// one per character. A new kernel goes into each namespace here, into the file of each
// instruction set (TextKernelsScalar.cpp, TextKernelsSse2.cpp, and TextKernelsSsse3.cpp for what
// needs a byte shuffle), into the choice in TextKernels.cpp, and into the sets of
// tests/support/TextKernelSets.h, which the test and the fuzz target compare.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TextKernels {

// What FindLF returns when there is no LF (the value of std::u16string::npos).
inline constexpr size_t kNoLF = static_cast<size_t>(-1);

// The portable kernels: the reference for the others, and the ones every machine can run.
namespace Scalar {
// Index of the first LF in text[0, n); kNoLF when none.
size_t FindLF(const char16_t* text, size_t n);
// How many characters from the start of text[0, n) are neither CR nor LF.
size_t PlainRun(const char16_t* text, size_t n);
// Widens the leading bytes of bytes[0, n) that are ASCII and neither CR nor LF into out, each
// the character of its code, and returns how many. out has room for n characters; those past
// the returned count may be overwritten.
size_t WidenAsciiLine(const char* bytes, size_t n, char16_t* out);
// The same for the leading bytes below 0x80, CR and LF included; writes no further than the
// returned count.
size_t WidenAscii(const char* bytes, size_t n, char16_t* out);
// UTF-16 text[0, n) to UTF-8 into out[0, room), returning the bytes written. An unpaired
// surrogate becomes U+FFFD; with lfAsCrlf each LF becomes CR LF. A short out takes the leading
// bytes of the conversion, as far as they fit, the last sequence possibly cut.
size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf);
// Decodes the leading UTF-8 of bytes[0, n) into out as long as it is ASCII other than CR and
// LF, or well-formed sequences of two or three bytes that end within n; returns how many bytes
// it took and sets written to the characters written. It stops at CR, LF, a four-byte
// sequence, anything ill-formed and a sequence cut by n: what the line list's loader leaves to
// the strict decoder. out has room for n characters; those past written may be overwritten.
size_t Utf8LineToUtf16(const char* bytes, size_t n, char16_t* out, size_t& written);
// MIME base64 of in[0, n) (standard alphabet, "=" padding) in lines of 76 characters, each
// ending in CR LF, the last one possibly shorter; returns the characters written. out has room
// for (n + 56) / 57 * 78 characters.
size_t Base64Lines(const uint8_t* in, size_t n, char* out);
}  // namespace Scalar

#if defined(__SSE2__)
// The same kernels sixteen bytes at a time.
namespace Sse2 {
size_t FindLF(const char16_t* text, size_t n);
size_t PlainRun(const char16_t* text, size_t n);
size_t WidenAsciiLine(const char* bytes, size_t n, char16_t* out);
size_t WidenAscii(const char* bytes, size_t n, char16_t* out);
size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf);
// Groups of three-byte sequences (Japanese, Chinese) twelve bytes at a time where the processor
// has SSSE3 (asked at run time: the build assumes only SSE2).
size_t Utf8LineToUtf16(const char* bytes, size_t n, char16_t* out, size_t& written);
// Base64 twelve bytes at a time where the processor has SSSE3.
size_t Base64Lines(const uint8_t* in, size_t n, char* out);
}  // namespace Sse2
#endif

// The kernels the program uses.
size_t FindLF(const char16_t* text, size_t n);
size_t PlainRun(const char16_t* text, size_t n);
size_t WidenAsciiLine(const char* bytes, size_t n, char16_t* out);
size_t WidenAscii(const char* bytes, size_t n, char16_t* out);
size_t Utf16ToUtf8(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf);
size_t Utf8LineToUtf16(const char* bytes, size_t n, char16_t* out, size_t& written);
size_t Base64Lines(const uint8_t* in, size_t n, char* out);

// The name of the kernels the program uses: "sse2" or "scalar" (for benchmarks and tests).
const char* ActiveKernels();

}  // namespace TextKernels
