// SPDX-License-Identifier: MIT
// The bounds of a whole conversation, on top of the time-out of each single wait (which a peer
// that trickles bytes never reaches): a deadline for the session, and while a write is under
// way a write time-out that counts from its last progress and a low-speed limit (so many bytes
// within so many milliseconds). Only arithmetic on a monotonic clock in milliseconds: the
// handler tells it what its transport took and delivered, and asks how long a wait may last.
#pragma once

#include <cstdint>
#include <functional>

// Milliseconds of a clock that never goes back (Ticks64 for the handlers).
using TIdMonotonicClock = std::function<uint64_t()>;

class TIdSessionBounds {
 public:
  explicit TIdSessionBounds(TIdMonotonicClock AClock);

  // ATicks is a time of the clock, 0 for no deadline.
  void SetDeadline(uint64_t ATicks) { FDeadline = ATicks; }
  uint64_t Deadline() const { return FDeadline; }

  // While ABytes > 0 and AMSec > 0: a write fails once fewer than ABytes have gone out within
  // AMSec. The count starts now; deliveries seen so far count for nothing.
  void SetLowSpeedLimit(int32_t ABytes, int32_t AMSec);
  bool LowSpeedLimited() const { return FLowSpeedBytes > 0; }

  // A write starts: the write time-out counts from now. True when the low-speed limit is half
  // spent, so that the caller looks at what has reached the peer (NoteDelivered) before the
  // limit is judged; earlier looks would only cost a system call a write.
  bool StartWrite();
  // The transport took ABytes: progress of the write under way. They count for the low-speed
  // limit only while deliveries cannot be counted: the system takes bytes long before they
  // leave (its send buffer grows to megabytes).
  void NoteSent(int32_t ABytes);
  // How many bytes of the connection have reached the peer so far (a count that only grows),
  // -1 when the transport cannot tell. Growth since the last look is progress of the write
  // and counts for the low-speed limit; the first look only sets where counting starts.
  void NoteDelivered(int64_t ADelivered);
  // A new connection: deliveries count afresh from the next look.
  void ForgetDeliveries() { FDelivered = -1; }

  // How long a wait whose own time-out is ATimeout ms (negative: none) may last within the
  // bounds: the deadline, and while AWriting the write time-out AWriteTimeout (0 or negative:
  // none) and the low-speed limit. ATimeout itself when nothing bounds the wait; never more
  // than INT32_MAX.
  int32_t BoundedWait(int32_t ATimeout, bool AWriting, int32_t AWriteTimeout) const;

  enum class TReached { None, Deadline, LowSpeed };
  // The bound that has been reached, if any: the deadline, or (AWriting) the low-speed limit.
  TReached Reached(bool AWriting) const;

 private:
  TIdMonotonicClock FClock;
  uint64_t FDeadline = 0;
  int32_t FLowSpeedBytes = 0;
  int32_t FLowSpeedMSec = 0;
  // When the current count of FLowSpeedSent started.
  uint64_t FLowSpeedMark = 0;
  int64_t FLowSpeedSent = 0;
  // Start of the write under way or its last progress, whichever came later.
  uint64_t FWriteProgress = 0;
  // The delivered count at the last look; -1 while the transport cannot tell (the low-speed
  // limit then counts the bytes it took).
  int64_t FDelivered = -1;

  void CountForLowSpeed(int64_t ABytes);
};
