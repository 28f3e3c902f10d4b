// SPDX-License-Identifier: MIT
// The kernels that need SSSE3's byte shuffle, for the SSE2 kernels to call where the processor
// has it: the build assumes only SSE2, so these are compiled for SSSE3 on their own. Internal to
// the text kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define TEXT_KERNELS_SSSE3 1
#endif

#if defined(TEXT_KERNELS_SSSE3)
namespace TextKernels::Ssse3 {

// Whether the processor has SSSE3.
bool Available();

// UTF-16 to UTF-8 eight characters at a time for blocks of characters below U+10000 that are
// no surrogates, in any mix of one, two and three bytes (a Japanese line with its digits and
// spaces). With lfAsCrlf an LF is two bytes, CR LF. Stops at a block with a surrogate (a pair
// or a lone one, the caller's), at one of plain ASCII only (the caller's faster loop), and
// where fewer than 32 bytes of room are left; returns the characters taken and sets written to
// the bytes written.
size_t EncodeMixedBlocks(const char16_t* text, size_t n, uint8_t* out, size_t room, bool lfAsCrlf,
                         size_t& written);

// Groups of four well-formed three-byte UTF-8 sequences, twelve bytes at a time while sixteen
// can be loaded; returns the bytes taken (a multiple of 12), each three of them one character
// in out.
size_t DecodeThreeByteGroups(const uint8_t* in, size_t n, char16_t* out);

// The whole base64 line of 57 bytes at in + p, with its CR LF; in[0, n) is the whole input.
char* Base64Line(const uint8_t* in, size_t n, size_t p, char* out);

}  // namespace TextKernels::Ssse3
#endif
