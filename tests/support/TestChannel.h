// SPDX-License-Identifier: MIT
// A byte channel to one test client, plain TCP or TLS, so that scripted dialogues can run over
// either transport.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string>

class TestChannel {
 public:
  virtual ~TestChannel() = default;
  // Reads up to size bytes, waiting at most timeoutMs; returns the count, 0 when the peer has
  // closed, -1 on time-out or error.
  virtual ssize_t Read(void* buffer, size_t size, int timeoutMs) = 0;
  // Writes every byte; false when the peer has gone.
  virtual bool WriteAll(const void* data, size_t size) = 0;
  bool WriteAll(const std::string& s) { return WriteAll(s.data(), s.size()); }
  // Ends the conversation (for TLS: close-notify first when sendCloseNotify is true).
  virtual void Close(bool sendCloseNotify = true) = 0;
  // Drops the TCP connection with a reset instead of an orderly close.
  virtual void Reset() = 0;
};
