// SPDX-License-Identifier: MIT
#include "transport/IdSessionBounds.h"

#include <algorithm>
#include <utility>

TIdSessionBounds::TIdSessionBounds(TIdMonotonicClock AClock) : FClock(std::move(AClock)) {}

void TIdSessionBounds::SetLowSpeedLimit(int32_t ABytes, int32_t AMSec) {
  FLowSpeedBytes = ABytes > 0 && AMSec > 0 ? ABytes : 0;
  FLowSpeedMSec = AMSec;
  FLowSpeedMark = FClock();
  FLowSpeedSent = 0;
  FDelivered = -1;
}

bool TIdSessionBounds::StartWrite() {
  FWriteProgress = FClock();
  return FLowSpeedBytes > 0 &&
         FWriteProgress >= FLowSpeedMark + static_cast<uint64_t>(FLowSpeedMSec / 2);
}

void TIdSessionBounds::NoteSent(int32_t ABytes) {
  if (ABytes <= 0) return;
  FWriteProgress = FClock();
  if (FDelivered < 0) CountForLowSpeed(ABytes);
}

void TIdSessionBounds::NoteDelivered(int64_t ADelivered) {
  if (ADelivered > FDelivered && FDelivered >= 0) {
    FWriteProgress = FClock();
    CountForLowSpeed(ADelivered - FDelivered);
  }
  FDelivered = ADelivered;
}

void TIdSessionBounds::CountForLowSpeed(int64_t ABytes) {
  if (FLowSpeedBytes <= 0) return;
  FLowSpeedSent += ABytes;
  // Once the limit's worth has gone out, the next period starts: the check then asks whether
  // the next ABytes follow within AMSec.
  if (FLowSpeedSent >= FLowSpeedBytes) {
    FLowSpeedMark = FClock();
    FLowSpeedSent = 0;
  }
}

int32_t TIdSessionBounds::BoundedWait(int32_t ATimeout, bool AWriting,
                                      int32_t AWriteTimeout) const {
  const uint64_t now = FClock();
  // A negative time-out (none) is handed on as it is when no bound applies.
  int64_t limit = ATimeout;
  const auto cut = [&](uint64_t deadline) {
    // Held within INT32_MAX before it turns signed: a deadline further away than INT64_MAX
    // must still bound the wait, not turn into "none".
    const int64_t left = deadline > now ? static_cast<int64_t>(std::min<uint64_t>(
                                              deadline - now, static_cast<uint64_t>(INT32_MAX)))
                                        : 0;
    if (limit < 0 || left < limit) limit = left;
  };
  if (FDeadline != 0) cut(FDeadline);
  if (AWriting) {
    if (AWriteTimeout > 0) cut(FWriteProgress + static_cast<uint64_t>(AWriteTimeout));
    if (FLowSpeedBytes > 0) cut(FLowSpeedMark + static_cast<uint64_t>(FLowSpeedMSec));
  }
  return static_cast<int32_t>(std::min<int64_t>(limit, INT32_MAX));
}

TIdSessionBounds::TReached TIdSessionBounds::Reached(bool AWriting) const {
  const uint64_t now = FClock();
  if (FDeadline != 0 && now >= FDeadline) return TReached::Deadline;
  if (AWriting && FLowSpeedBytes > 0 && now >= FLowSpeedMark + static_cast<uint64_t>(FLowSpeedMSec))
    return TReached::LowSpeed;
  return TReached::None;
}
