// SPDX-License-Identifier: MIT
// A virtual X server for tests that need a display: started on a free display number, killed
// when the object goes.
#pragma once

#include <string>

class XvfbServer {
 public:
  // With refuseClients, the server requires a cookie that no client has, so that every
  // connection is refused at its setup (as with a missing or wrong XAUTHORITY).
  explicit XvfbServer(bool refuseClients = false);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  // False when Xvfb is not installed or did not come up.
  bool ok() const { return !display_.empty(); }
  // The DISPLAY value, ":N".
  const std::string& display() const { return display_; }
  // Stops the server (SIGSTOP) or lets it go on (SIGCONT): a stopped server still has its
  // connections queued by the kernel but never answers them.
  void Pause(bool stopped);

 private:
  int pid_ = -1;
  std::string display_;
  std::string authFile_;
};

// Full path of an installed program found in PATH, or "" when there is none.
std::string FindProgram(const std::string& name);
