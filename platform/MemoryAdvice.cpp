// SPDX-License-Identifier: MIT
#include "platform/MemoryAdvice.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

// The large page of x86-64 (and of the other architectures' usual configuration): advice on
// anything that does not cover one whole is useless.
constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
// Below this, the faults saved are not worth a system call.
constexpr size_t kWorthAdvising = size_t{8} << 20;

}  // namespace

void AdviseLargePages(void* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < kWorthAdvising) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t last = (start + bytes) & ~(kLargePage - 1);
  if (last <= first) return;
  // The answer does not matter: without large pages the buffer fills with ordinary ones.
  static_cast<void>(madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}
