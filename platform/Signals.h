// SPDX-License-Identifier: MIT
// Signal handling the socket code needs: writes on a connection the peer has closed must report
// an error instead of killing the process with SIGPIPE, also when a library (the TLS library)
// does the writing with calls we do not control.
#pragma once

// Blocks SIGPIPE in the calling thread for its lifetime. A SIGPIPE raised meanwhile is consumed
// before the previous signal mask comes back, so it is never delivered; the failed write still
// reports EPIPE. Where the process ignores SIGPIPE already, the guard does nothing: one query
// of the disposition instead of four calls on the signal mask for every guarded write.
class ScopedSigPipeGuard {
 public:
  ScopedSigPipeGuard();
  ~ScopedSigPipeGuard();
  ScopedSigPipeGuard(const ScopedSigPipeGuard&) = delete;
  ScopedSigPipeGuard& operator=(const ScopedSigPipeGuard&) = delete;

 private:
  bool active_ = false;
  bool wasPending_ = false;
  bool wasBlocked_ = false;
};
