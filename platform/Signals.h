// SPDX-License-Identifier: MIT
// The signals the program depends on. Writes on a connection the peer has closed must report
// an error instead of killing the process with SIGPIPE, also when a library (the TLS library)
// does the writing with calls we do not control; and children must be there to be waited for.
#pragma once

// A send to a peer that has gone must come back as an error, never end the process: SIGPIPE
// ignored for the whole process.
void IgnoreBrokenPipe();
// Children (the error box's dialog, the display checks) must be waited for, which an ignored
// SIGCHLD prevents (they are reaped unseen): an ignored SIGCHLD survives exec, so whoever
// started this process may have left it so. Back to the default.
void RestoreDefaultChildSignal();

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
