// SPDX-License-Identifier: MIT
// The error box as a user meets it: the real program and the real dialog program on a virtual
// X server, driven by key presses.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/BuildPaths.h"
#include "support/Process.h"
#include "support/Xvfb.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The transcript's lines, without their time stamps (date, time, zone).
std::vector<std::string> TraceLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    lines.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return lines;
}

// The first window titled title on the display, waiting up to limitMs for one to appear. A
// search that fails before then is made again: xdotool gives up on an X error, which it gets
// when a window goes away while it looks at it (the previous case's box closing).
ProcessResult FindWindow(const std::vector<std::string>& display, const std::string& title,
                         int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    ProcessResult found = RunProcess({FindProgram("xdotool"), "search", "--sync", "--name", title},
                                     display, static_cast<int>(std::max<long long>(left, 1000)));
    if (found.exitCode == 0 || left <= 1000) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The cannot-open box appears with its title and is closed with Return or Escape; either way the
// program ends with exit code 1 and writes nothing, neither the text (it was shown) nor the
// toolkit's chatter. The program runs in the C locale, whose character set cannot carry the
// Japanese title to the dialog by itself. A directory name too long for one line of the dialog
// is cut, not widening the box past the screen.
// Without a font that draws Japanese the box is shown all the same: the Japanese characters come
// out as boxes, the path and the system's error text (ASCII) stay legible, and the user sees that
// the report was not sent. A box on screen stays as long as the user leaves it, also well past
// the time a dialog is given to appear. The transcript says how the box was shown and gives the
// exit code only once it has closed.
// A screenshot of each box is kept in the build tree (error-box-<case>.png).
TEST(ErrorBoxDisplayTest, CannotOpenBoxIsShownUntilClosedByKey) {
  for (const char* program : {"zenity", "xdotool", "import"})
    if (FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
  XvfbServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  TempDir dir;
  const std::string longName = "reports_of_the_editor_kept_until_they_have_been_sent_to_support";
  std::filesystem::create_directory(dir.path() + "/" + longName);
  const std::string report = dir.Write(longName + "/report.txt", "x");
  WriterHold writer(report);
  ASSERT_TRUE(writer.ok());
  const std::string latinFonts = "/usr/share/fonts/truetype/dejavu";
  const std::string latinFontsConf = dir.Write(
      "fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + latinFonts + "</dir><cachedir>" +
                        dir.path() + "/cache</cachedir></fontconfig>\n");
  const std::string answered = "error box: X display \"" + x.display() + "\" answered; ";
  const struct {
    const char* name;  // also the screenshot's
    const char* key;
    bool latinFontsOnly;
    // How long the box is left on screen before the key: longer than a dialog is given to put
    // its window up, a box that is shown is not taken away.
    int holdSeconds;
    std::string shownAs;
  } cases[] = {
      {"Return", "Return", false, 1, answered + "shown by zenity and closed"},
      {"Escape", "Escape", false, 1, answered + "shown by zenity and closed"},
      {"nofont", "Return", true, 12,
       answered + "the fonts have no glyphs for some characters, shown without them; "
                  "shown by zenity and closed"},
  };
  const std::vector<std::string> display = {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.latinFontsOnly && !std::filesystem::exists(latinFonts)) {
      std::printf("%s: skipped, no DejaVu fonts\n", c.name);
      continue;
    }
    const std::string trace = dir.path() + "/" + c.name + ".trace";
    std::vector<std::string> env = display;
    env.insert(env.end(), {"LC_ALL=C", "DAVOZAVEV_TRACE=" + trace});
    if (c.latinFontsOnly) env.push_back("FONTCONFIG_FILE=" + latinFontsConf);
    auto run = std::async(std::launch::async, [&] {
      return RunProcess({BuildPaths::kProgram, "iqoeibzha1596", report}, env, 90000);
    });
    const ProcessResult found = FindWindow(display, "^アプリケーションエラー$", 30000);
    ASSERT_EQ(found.exitCode, 0) << "no window with the title appeared: " << found.err;
    const std::string window = found.out.substr(0, found.out.find('\n'));
    const ProcessResult geometry = RunProcess(
        {FindProgram("xdotool"), "getwindowgeometry", "--shell", window}, display, 10000);
    const size_t width = geometry.out.find("WIDTH=");
    ASSERT_NE(width, std::string::npos) << geometry.out;
    EXPECT_LE(std::stoi(geometry.out.substr(width + 6)), 1024) << "wider than the screen";
    // Also lets the dialog finish drawing before the picture is taken.
    RunProcess({FindProgram("sleep"), std::to_string(c.holdSeconds)}, {}, 20000);
    EXPECT_NE(run.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the program ended while its box was shown";
    EXPECT_EQ(ReadText(trace).find("exit code"), std::string::npos)
        << "the exit code was written while the box was still shown";
    const std::string shot =
        std::string(BuildPaths::kTestOutputDir) + "/error-box-" + c.name + ".png";
    std::filesystem::remove(shot);
    EXPECT_EQ(RunProcess({FindProgram("import"), "-window", "root", shot}, display).exitCode, 0);
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000u);
    RunProcess({FindProgram("xdotool"), "windowfocus", "--sync", window}, display, 10000);
    RunProcess({FindProgram("xdotool"), "key", c.key}, display, 10000);
    const ProcessResult r = run.get();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = TraceLines(trace);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.shownAs);
    EXPECT_EQ(lines.back(), "exit code 1, after the error box");
  }
}

// A dialog program that never puts its window up does not hold the program: after some seconds
// it is ended, the box's text goes to standard error as without a display, and the program ends
// with exit code 1.
TEST(ErrorBoxDisplayTest, DialogThatShowsNoWindowDoesNotHoldTheProgram) {
  XvfbServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/bin");
  const std::string stuck = dir.Write("bin/zenity", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(stuck, std::filesystem::perms::owner_all);
  const std::string report = dir.Write("report.txt", "x");
  WriterHold writer(report);
  ASSERT_TRUE(writer.ok());
  const ProcessResult plain = RunProcess({BuildPaths::kProgram, "iqoeibzha1596", report},
                                         {"DISPLAY", "WAYLAND_DISPLAY", "LC_ALL=C"});
  // kdialog, where installed, is given a display that it cannot use.
  const ProcessResult r = RunProcess(
      {BuildPaths::kProgram, "iqoeibzha1596", report},
      {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY", "LC_ALL=C",
       "PATH=" + dir.path() + "/bin:/usr/bin:/bin", "QT_QPA_PLATFORM_PLUGIN_PATH=/nonexistent"},
      90000);
  ASSERT_FALSE(r.timedOut) << "held by the dialog";
  EXPECT_LT(r.elapsedMs, 60000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, plain.err);
}

// A Wayland socket that answers its clients' round trip like a compositor (the sync callback's
// done event), one client after another, until it is destroyed.
class FakeCompositor {
 public:
  explicit FakeCompositor(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    server_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        uint32_t request[3] = {};
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 5000) == 1 && read(client, request, sizeof request) == sizeof request) {
          const uint32_t done[3] = {request[2], 12u << 16, 1};
          EXPECT_EQ(write(client, done, sizeof done), static_cast<ssize_t>(sizeof done));
        }
        close(client);
      }
    });
  }
  ~FakeCompositor() {
    stop_ = true;
    server_.join();
    close(fd_);
  }
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// On a Wayland display no other client can see the dialog's window, but a dialog that never
// connects to the compositor cannot be on screen: it is ended after some seconds, and the
// text goes to standard error. One that is there (here: holds a connection) is waited for.
TEST(ErrorBoxDisplayTest, OnWaylandADialogThatNeverConnectsDoesNotHoldTheProgram) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/bin");
  const std::string report = dir.Write("report.txt", "x");
  WriterHold writer(report);
  ASSERT_TRUE(writer.ok());
  const std::string socketPath = dir.path() + "/wayland-0";
  FakeCompositor compositor(socketPath);
  const std::string trace = dir.path() + "/trace.log";
  const std::vector<std::string> env = {"DISPLAY",
                                        "WAYLAND_DISPLAY=" + socketPath,
                                        "XDG_RUNTIME_DIR=" + dir.path(),
                                        "LC_ALL=C",
                                        "PATH=" + dir.path() + "/bin:/usr/bin:/bin",
                                        "DAVOZAVEV_TRACE=" + trace};
  const struct {
    const char* name;
    std::string zenity;
    bool shown;
    std::string account;
  } cases[] = {
      {"never connects", "#!/bin/sh\nexec sleep 600\n", false,
       "zenity did not connect to the Wayland display within 10 s and was ended"},
      // Holds a socket (its own listening one stands in for the compositor's connection), then
      // ends as a user's click would end it, after the bound for connecting.
      {"connected",
       "#!/usr/bin/python3\nimport socket, time\ns = socket.socket(socket.AF_UNIX)\n"
       "time.sleep(11)\n",
       true, "shown by zenity and closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fake = dir.Write("bin/zenity", c.zenity);
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    std::filesystem::remove(trace);
    const ProcessResult r = RunProcess({BuildPaths::kProgram, "iqoeibzha1596", report}, env, 60000);
    ASSERT_FALSE(r.timedOut) << "held by the dialog";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.empty(), c.shown);
    EXPECT_LT(r.elapsedMs, 30000);
    const std::vector<std::string> lines = TraceLines(trace);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find(c.account), std::string::npos)
        << lines[lines.size() - 2];
  }
}

// Started with SIGCHLD ignored (which survives exec), the program still waits for its dialog:
// the box is shown once, and its text does not go to standard error as well.
TEST(ErrorBoxDisplayTest, AnIgnoredChildSignalIsNotInherited) {
  XvfbServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed or did not start";
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/bin");
  const std::string shown = dir.path() + "/shown";
  for (const char* name : {"zenity", "kdialog"}) {
    const std::string fake =
        dir.Write(std::string("bin/") + name,
                  "#!/bin/sh\necho " + std::string(name) + " >> '" + shown + "'\nexit 0\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  }
  const std::string report = dir.Write("report.txt", "x");
  WriterHold writer(report);
  ASSERT_TRUE(writer.ok());
  const std::string trace = dir.path() + "/trace.log";
  const ProcessResult r =
      RunProcess({FindProgram("bash"), "-c", "trap '' CHLD; exec \"$0\" \"$@\"",
                  BuildPaths::kProgram, "iqoeibzha1596", report},
                 {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY", "LC_ALL=C",
                  "PATH=" + dir.path() + "/bin:/usr/bin:/bin", "DAVOZAVEV_TRACE=" + trace},
                 90000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadText(shown), "zenity\n");
  const std::vector<std::string> lines = TraceLines(trace);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("shown by zenity and closed"), std::string::npos)
      << lines[lines.size() - 2];
}

}  // namespace
