// SPDX-License-Identifier: MIT
// The arithmetic of the session's bounds on a clock the test moves by hand: what the slow
// end-to-end runs show over minutes, here in microseconds.
#include "transport/IdSessionBounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using TReached = TIdSessionBounds::TReached;

struct FakeClock {
  std::shared_ptr<uint64_t> now = std::make_shared<uint64_t>(1000);
  TIdMonotonicClock Clock() const {
    return [now = now] { return *now; };
  }
  void Advance(uint64_t AMs) const { *now += AMs; }
};

// The longest a wait may last for each combination of its own time-out and the bounds.
TEST(SessionBoundsTest, BoundedWaitTakesTheNearestBound) {
  constexpr uint64_t kStart = 1000;
  struct Case {
    const char* name;
    uint64_t deadline;      // 0: none
    int32_t lowSpeedBytes;  // 0: none; 1000 bytes per lowSpeedMs otherwise
    int32_t lowSpeedMs;
    uint64_t elapsed;  // since the write started (and the low-speed count with it)
    int32_t timeout;
    bool writing;
    int32_t writeTimeout;
    int32_t expected;
  } const cases[] = {
      {"no bound: the wait's own time-out", 0, 0, 0, 0, 5000, true, -1, 5000},
      {"no bound and no time-out: none", 0, 0, 0, 0, -1, true, -1, -1},
      {"deadline nearer than the time-out", kStart + 3000, 0, 0, 0, 5000, false, -1, 3000},
      {"deadline further than the time-out", kStart + 9000, 0, 0, 0, 5000, false, -1, 5000},
      {"deadline bounds a wait without a time-out", kStart + 3000, 0, 0, 0, -1, false, -1, 3000},
      {"deadline passed: no wait at all", kStart + 3000, 0, 0, 4000, 5000, false, -1, 0},
      {"deadline exactly now", kStart + 3000, 0, 0, 3000, -1, false, -1, 0},
      {"deadline at the end of the clock", UINT64_MAX, 0, 0, 0, -1, false, -1, INT32_MAX},
      {"deadline at the end of the clock and a time-out", UINT64_MAX, 0, 0, 0, 5000, false, -1,
       5000},
      {"write time-out from the write's start", 0, 0, 0, 1000, -1, true, 4000, 3000},
      {"write time-out ignored while reading", 0, 0, 0, 1000, -1, false, 4000, -1},
      {"write time-out of 0 is none", 0, 0, 0, 1000, 7000, true, 0, 7000},
      {"low-speed period left", 0, 1000, 30000, 10000, -1, true, -1, 20000},
      {"low-speed limit ignored while reading", 0, 1000, 30000, 10000, -1, false, -1, -1},
      {"low-speed nearer than the deadline", kStart + 60000, 1000, 30000, 0, -1, true, -1, 30000},
      {"deadline nearer than the low-speed period", kStart + 5000, 1000, 30000, 0, -1, true, -1,
       5000},
      {"low-speed limit without a period is none", 0, 1000, 0, 0, -1, true, -1, -1},
      {"a wait never over INT32_MAX", kStart + 0x1'0000'0000, 0, 0, 0, -1, false, -1, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeClock clock;
    TIdSessionBounds bounds(clock.Clock());
    bounds.SetDeadline(c.deadline);
    bounds.SetLowSpeedLimit(c.lowSpeedBytes, c.lowSpeedMs);
    bounds.StartWrite();
    clock.Advance(c.elapsed);
    EXPECT_EQ(bounds.BoundedWait(c.timeout, c.writing, c.writeTimeout), c.expected);
  }
}

// A bound is reached the moment its time has come, and the low-speed limit only inside a write.
TEST(SessionBoundsTest, ReachedAtTheBoundsTime) {
  const FakeClock clock;
  TIdSessionBounds bounds(clock.Clock());
  bounds.SetDeadline(*clock.now + 60000);
  bounds.SetLowSpeedLimit(1024, 30000);
  clock.Advance(29999);
  EXPECT_EQ(bounds.Reached(true), TReached::None);
  clock.Advance(1);
  EXPECT_EQ(bounds.Reached(true), TReached::LowSpeed);
  EXPECT_EQ(bounds.Reached(false), TReached::None);
  clock.Advance(30000);
  EXPECT_EQ(bounds.Reached(false), TReached::Deadline);
  // The deadline comes first when both have passed.
  EXPECT_EQ(bounds.Reached(true), TReached::Deadline);
  bounds.SetDeadline(0);
  bounds.SetLowSpeedLimit(0, 30000);
  clock.Advance(1'000'000);
  EXPECT_EQ(bounds.Reached(true), TReached::None);
}

// A slow peer that keeps making progress is not a dead one: each 1 KiB within 30 s starts a
// new period, however long the whole write takes. One that falls short fails in its period,
// even if it sent almost enough.
TEST(SessionBoundsTest, LowSpeedWindowFollowsProgress) {
  struct Step {
    uint64_t after;  // ms since the previous step
    int32_t sent;    // bytes the transport took
    TReached expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } const cases[] = {
      {"1 KiB every 29 s for ten minutes",
       std::vector<Step>(20, Step{29000, 1024, TReached::None})},
      {"1 KiB in small pieces within each period",
       {{10000, 300, TReached::None},
        {10000, 300, TReached::None},
        {9000, 424, TReached::None},
        {29000, 1024, TReached::None},
        {29000, 0, TReached::None}}},
      {"1023 bytes in 30 s", {{15000, 1000, TReached::None}, {15000, 23, TReached::LowSpeed}}},
      {"progress stops after a good period",
       {{20000, 1024, TReached::None}, {29999, 0, TReached::None}, {1, 0, TReached::LowSpeed}}},
      {"nothing at all", {{30000, 0, TReached::LowSpeed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeClock clock;
    TIdSessionBounds bounds(clock.Clock());
    bounds.SetLowSpeedLimit(1024, 30000);
    bounds.StartWrite();
    int step = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(step++);
      clock.Advance(s.after);
      bounds.NoteSent(s.sent);
      EXPECT_EQ(bounds.Reached(true), s.expected);
    }
  }
}

// Where the transport counts what reaches the peer, that count is the progress: bytes the
// system merely took do not count, deliveries do, and those before the limit was set do not.
TEST(SessionBoundsTest, DeliveriesCountInsteadOfBytesTaken) {
  const FakeClock clock;
  TIdSessionBounds bounds(clock.Clock());
  bounds.SetLowSpeedLimit(1000, 30000);
  bounds.NoteDelivered(50000);  // the first look: where counting starts
  bounds.StartWrite();
  clock.Advance(10000);
  bounds.NoteSent(200000);  // taken into the send buffer, not delivered
  clock.Advance(10000);
  bounds.NoteDelivered(50999);
  EXPECT_EQ(bounds.BoundedWait(-1, true, -1), 10000);
  clock.Advance(9999);
  bounds.NoteDelivered(51000);  // the 1000th byte: a new period
  EXPECT_EQ(bounds.BoundedWait(-1, true, -1), 30000);
  clock.Advance(30000);
  EXPECT_EQ(bounds.Reached(true), TReached::LowSpeed);

  // A transport that cannot tell (-1) leaves the bytes taken to count.
  bounds.SetLowSpeedLimit(1000, 30000);
  bounds.NoteDelivered(-1);
  clock.Advance(20000);
  bounds.NoteSent(1000);
  EXPECT_EQ(bounds.BoundedWait(-1, true, -1), 30000);
  // A new connection forgets the count it had: its first look starts counting again.
  bounds.NoteDelivered(7000);
  bounds.ForgetDeliveries();
  bounds.NoteDelivered(100);
  clock.Advance(29000);
  bounds.NoteDelivered(1100);
  EXPECT_EQ(bounds.BoundedWait(-1, true, -1), 30000);
}

// The write time-out counts from the write's last progress, and a write asks for a look at the
// deliveries once half the low-speed period has gone.
TEST(SessionBoundsTest, WriteProgressAndTheDeliveryLook) {
  const FakeClock clock;
  TIdSessionBounds bounds(clock.Clock());
  EXPECT_FALSE(bounds.StartWrite()) << "no low-speed limit, no look";
  clock.Advance(3000);
  EXPECT_EQ(bounds.BoundedWait(-1, true, 5000), 2000);
  bounds.NoteSent(1);
  EXPECT_EQ(bounds.BoundedWait(-1, true, 5000), 5000);
  bounds.NoteSent(0);  // no progress
  clock.Advance(1000);
  EXPECT_EQ(bounds.BoundedWait(-1, true, 5000), 4000);

  bounds.SetLowSpeedLimit(1000, 30000);
  clock.Advance(14999);
  EXPECT_FALSE(bounds.StartWrite());
  clock.Advance(1);
  EXPECT_TRUE(bounds.StartWrite());
}

}  // namespace
