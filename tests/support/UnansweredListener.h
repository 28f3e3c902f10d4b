// SPDX-License-Identifier: MIT
// A loopback port that never completes a TCP handshake: a listener with a backlog of 0 whose
// accept queue is already full, so the kernel drops every further SYN. Connects to Port() hang
// until the client gives up, which is what a connect time-out test needs.
#pragma once

#include <cstdint>
#include <vector>

class UnansweredListener {
 public:
  // Throws std::runtime_error when the queue cannot be filled.
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  uint16_t Port() const { return port_; }

 private:
  int listenFd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

// A loopback port on which nobody listens: a connect there is refused at once.
uint16_t ClosedLoopbackPort();
