// SPDX-License-Identifier: MIT
// The text kernels as sets, for the test and the fuzz target that hold every set against the
// portable one: the vector set where the build has one, and the set the program uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/TextKernels.h"

struct TextKernelSet {
  const char* name;
  size_t (*findLF)(const char16_t*, size_t);
  size_t (*plainRun)(const char16_t*, size_t);
  size_t (*widenAsciiLine)(const char*, size_t, char16_t*);
  size_t (*widenAscii)(const char*, size_t, char16_t*);
  size_t (*utf16ToUtf8)(const char16_t*, size_t, uint8_t*, size_t, bool);
  size_t (*utf8LineToUtf16)(const char*, size_t, char16_t*, size_t&);
  size_t (*base64Lines)(const uint8_t*, size_t, char*);
};

#define DAVOZAVEV_TEXT_KERNEL_SET(name, ns)                                              \
  TextKernelSet {                                                                        \
    name, ns::FindLF, ns::PlainRun, ns::WidenAsciiLine, ns::WidenAscii, ns::Utf16ToUtf8, \
        ns::Utf8LineToUtf16, ns::Base64Lines                                             \
  }

inline constexpr TextKernelSet kScalarTextKernels =
    DAVOZAVEV_TEXT_KERNEL_SET("Scalar", TextKernels::Scalar);
// The sets held against kScalarTextKernels.
inline constexpr TextKernelSet kCandidateTextKernels[] = {
#if defined(__SSE2__)
    DAVOZAVEV_TEXT_KERNEL_SET("Sse2", TextKernels::Sse2),
#endif
    DAVOZAVEV_TEXT_KERNEL_SET("program's", TextKernels),
};

#undef DAVOZAVEV_TEXT_KERNEL_SET

// Room for the base64 lines of n bytes.
inline size_t Base64LinesRoom(size_t n) { return (n + 56) / 57 * 78; }
