// SPDX-License-Identifier: MIT
#include "platform/Sockets.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void IgnoreSignal(int) {}

// Signals that arrive more often than the time-out cut every wait short; the wait must go on for
// what is left of its time-out, not start again from the full value.
TEST(SocketsTest, SignalsDoNotLengthenAReadinessWait) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    // Every 100 ms for at most 3 s, well inside the 500 ms time-out each time.
    for (int i = 0; i < 30 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) ::pthread_kill(waiter, SIGUSR1);
    }
  });
  const int64_t fd = pair[0];
  const auto start = Clock::now();
  const int32_t n = Sockets::WaitReadable(&fd, 1, 500);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  done = true;
  signaller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(pair[0]);
  ::close(pair[1]);

  EXPECT_EQ(n, 0);
  EXPECT_GE(elapsed, 490);
  EXPECT_LT(elapsed, 1200);
}

}  // namespace
