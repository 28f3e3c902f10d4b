// SPDX-License-Identifier: MIT
// A loopback TCP port that completes every handshake and then never answers: the listener is
// never accepted from and nothing is read, as with a dead ssh X forwarding or a stopped server.
#pragma once

#include <cstdint>

class SilentListener {
 public:
  // Throws std::runtime_error when no loopback port can be had.
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
