// SPDX-License-Identifier: MIT
#include "desktop/DisplayProbe.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "support/Process.h"
#include "support/ScopedEnv.h"

namespace {

// A Wayland socket whose one client is served as the case wants: answered like a compositor
// (the sync callback's done event), closed at once, or left unread in the queue.
class FakeCompositor {
 public:
  enum class Manner { Answer, Close, Silent };

  FakeCompositor(const std::string& path, Manner manner) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    if (manner == Manner::Silent) return;
    server_ = std::thread([this, manner] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      if (manner == Manner::Answer) {
        uint32_t request[3] = {};
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 20000) == 1 && read(client, request, sizeof request) == sizeof request) {
          // wl_callback (the id the client chose) done, serial 1.
          const uint32_t done[3] = {request[2], (12u << 16) | 0u, 1};
          EXPECT_EQ(write(client, done, sizeof done), static_cast<ssize_t>(sizeof done));
        }
      }
      close(client);
    });
  }
  ~FakeCompositor() {
    if (server_.joinable()) server_.join();
    close(fd_);
  }
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

 private:
  int fd_ = -1;
  std::thread server_;
};

// The compositor must complete a round trip, not only take the connection: a stopped one takes
// it (the kernel queues it) and never answers, and is given up after the display's limit.
TEST(DisplayProbeTest, WaylandDisplayAnswersOnlyWithARoundTrip) {
  TempDir dir;
  const struct {
    const char* name;
    const char* display;  // relative names are under XDG_RUNTIME_DIR
    bool listening;
    FakeCompositor::Manner manner;
    DisplayState state;
  } cases[] = {
      {"unset", "", false, FakeCompositor::Manner::Answer, DisplayState::NotSet},
      {"nobody listens", "wayland-9", false, FakeCompositor::Manner::Answer, DisplayState::Refuses},
      {"answers", "wayland-0", true, FakeCompositor::Manner::Answer, DisplayState::Answers},
      {"answers at a full path", "/", true, FakeCompositor::Manner::Answer, DisplayState::Answers},
      {"closes at once", "wayland-0", true, FakeCompositor::Manner::Close, DisplayState::Refuses},
      {"never answers", "wayland-0", true, FakeCompositor::Manner::Silent, DisplayState::Silent},
  };
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string socketPath = dir.path() + "/wayland-0";
    unlink(socketPath.c_str());
    const std::string display = std::strcmp(c.display, "/") == 0 ? socketPath : c.display;
    ScopedEnv wayland("WAYLAND_DISPLAY", display.c_str());
    std::unique_ptr<FakeCompositor> compositor;
    if (c.listening) compositor = std::make_unique<FakeCompositor>(socketPath, c.manner);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckWaylandDisplay(), c.state);
    // The display's limit, with a margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

}  // namespace
