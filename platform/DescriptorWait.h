// SPDX-License-Identifier: MIT
// Bounded waits on a descriptor, against a clock that never goes back.
#pragma once

#include <cstdint>

// Milliseconds of a clock that never goes back, for deadlines.
int64_t MonotonicMs();

// Waits until fd is readable, or at its end, or the deadline (of MonotonicMs) passes; true when
// readable or at its end. Signals do not shorten or lengthen the wait.
bool ReadableBefore(int fd, int64_t deadline);
