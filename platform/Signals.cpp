// SPDX-License-Identifier: MIT
// Signal dispositions, and SIGPIPE suppression around writes done by other libraries.
#include "platform/Signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

void RestoreDefaultChildSignal() { signal(SIGCHLD, SIG_DFL); }

ScopedSigPipeGuard::ScopedSigPipeGuard() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
      current.sa_handler == SIG_IGN) {
    return;  // an ignored SIGPIPE is discarded when it is raised
  }
  active_ = true;
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  wasBlocked_ = sigismember(&old, SIGPIPE) == 1;
}

ScopedSigPipeGuard::~ScopedSigPipeGuard() {
  if (!active_) return;
  const int savedErrno = errno;
  // Only a SIGPIPE that arrived while guarded is ours to swallow.
  if (!wasPending_) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
  }
  if (!wasBlocked_) {
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  }
  errno = savedErrno;
}
