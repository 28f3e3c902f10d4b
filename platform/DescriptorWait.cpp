// SPDX-License-Identifier: MIT
// Descriptor waits over poll and CLOCK_MONOTONIC.
#include "platform/DescriptorWait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

int64_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool ReadableBefore(int fd, int64_t deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so a retry after EINTR keeps the original
    // deadline.
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    // poll also counts hang-up and error results, so a descriptor at its end returns true.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}
