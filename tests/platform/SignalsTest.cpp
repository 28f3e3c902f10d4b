// SPDX-License-Identifier: MIT
#include "platform/Signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> gHandlerCalls{0};
void CountingHandler(int) { gHandlerCalls.fetch_add(1); }

bool SigPipeBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool SigPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// A write into a pipe whose reader is gone raises SIGPIPE. Under the guard it must fail with
// EPIPE and nothing else, whatever the process does with SIGPIPE: the default action would end
// the process, a handler of the program must not run for the library's writes, and an
// ignored signal (the guard then does nothing) is discarded. Afterwards the mask is as before
// and no SIGPIPE is left pending.
TEST(SignalsTest, GuardedWriteToAClosedPipeReportsEpipeOnly) {
  struct sigaction saved {};
  sigaction(SIGPIPE, nullptr, &saved);
  struct Case {
    const char* what;
    void (*handler)(int);
  } const cases[] = {
      {"default action", SIG_DFL},
      {"ignored", SIG_IGN},
      {"handler", CountingHandler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct sigaction sa {};
    sa.sa_handler = c.handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &sa, nullptr), 0);
    gHandlerCalls = 0;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    ssize_t n;
    int err;
    {
      ScopedSigPipeGuard guard;
      n = write(fds[1], "x", 1);
      err = errno;
    }
    close(fds[1]);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EPIPE);
    EXPECT_EQ(gHandlerCalls, 0);
    EXPECT_FALSE(SigPipeBlocked());
    EXPECT_FALSE(SigPipePending());
  }
  sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
