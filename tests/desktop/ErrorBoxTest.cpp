// SPDX-License-Identifier: MIT
#include "desktop/ErrorBox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/SysUtils.h"
#include "support/Process.h"
#include "support/SilentListener.h"
#include "support/UnansweredListener.h"
#include "support/Xvfb.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

// A stand-in dialog program: records its arguments, complains on its standard error as a
// toolkit would, and exits with the status given in its own environment variable.
std::string FakeDialog(const TempDir& dir, const std::string& name) {
  const std::string path =
      dir.Write(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > " + dir.path() +
                          "/" + name + ".args\necho 'Gtk-WARNING **: toolkit noise' >&2\nexit $" +
                          name + "_EXIT\n");
  chmod(path.c_str(), 0755);
  return path;
}

struct ErrorBoxRun {
  bool finished = false;  // false when it was still running after the test's own limit
  std::string err;        // what it wrote to standard error
  std::string account;    // the result's account, in UTF-8
  long long elapsedMs = 0;
};

// Runs ShowErrorBox in a child with the given environment, killed after limitMs so that a box
// that hangs fails the test instead of holding it.
ErrorBoxRun RunErrorBox(const std::vector<std::pair<const char*, std::string>>& env,
                        std::u16string_view title, std::u16string_view text, int limitMs = 60000) {
  // Forked where it stands, so the child uses this test's directory.
  testing::FLAGS_gtest_death_test_style = "fast";
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (const auto& [name, value] : env) {
      if (value.empty())
        unsetenv(name);
      else
        setenv(name, value.c_str(), 1);
    }
    const std::string account = Utf16ToUtf8(ShowErrorBox(title, text).account);
    std::fflush(stderr);
    if (write(fds[1], account.data(), account.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  ErrorBoxRun run;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.finished = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(20000);
  }
  run.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  run.err = testing::internal::GetCapturedStderr();
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) run.account.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return run;
}

// With a display that answers and fonts for the text, the dialog program is started without a
// shell, with LF line ends; it counts as shown whether it was closed by its button (0) or by
// Escape or the close box (1), and then nothing reaches standard error, also not the dialog's
// own complaints. Any other status means it was not shown: the next program is tried, and at
// the end the text goes to standard error.
TEST(ErrorBoxTest, UsesADialogThatCanBeShownAndOtherwiseStandardError) {
  XvfbServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed";
  TempDir dir;
  FakeDialog(dir, "zenity");
  FakeDialog(dir, "kdialog");
  // Never used: its core fonts draw Japanese as mojibake.
  FakeDialog(dir, "xmessage");
  // A run of 60 characters without a place to wrap is cut for the dialog, not on the terminal.
  const std::string run(60, 'x');
  const std::u16string title = u"アプリケーションエラー",
                       text = u"E が $HOME `x` で\r\n二行目 " + Utf8ToUtf16(run) + u"\r\n";
  const std::string shownOnStderr =
      "アプリケーションエラー\nE が $HOME `x` で\n二行目 " + run + "\n";
  const std::string shownInDialog =
      "E が $HOME `x` で\n二行目 " + run.substr(0, 48) + "\n" + run.substr(48);
  const std::string answered = "X display \"" + x.display() + "\" answered; ";
  const struct {
    const char* zenityExit;
    const char* kdialogExit;
    bool kdialogRuns;
    std::string err;
    std::string account;
  } cases[] = {
      {"0", "0", false, "", answered + "shown by zenity and closed"},
      {"1", "0", false, "", answered + "shown by zenity and closed"},
      {"255", "0", true, "",
       answered + "zenity ended with status 255; shown by kdialog and closed"},
      {"255", "1", true, "",
       answered + "zenity ended with status 255; shown by kdialog and closed"},
      {"255", "134", true, shownOnStderr,
       answered + "zenity ended with status 255; kdialog ended with status 134; the text went to "
                  "standard error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zenityExit) + "/" + c.kdialogExit);
    std::filesystem::remove(dir.path() + "/kdialog.args");
    const ErrorBoxRun box = RunErrorBox({{"PATH", dir.path() + ":/usr/bin:/bin"},
                                         {"DISPLAY", x.display()},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"zenity_EXIT", c.zenityExit},
                                         {"kdialog_EXIT", c.kdialogExit},
                                         {"xmessage_EXIT", "0"}},
                                        title, text);
    ASSERT_TRUE(box.finished);
    EXPECT_EQ(box.err, c.err);
    EXPECT_EQ(box.account, c.account);
    EXPECT_EQ(ReadFile(dir.path() + "/zenity.args"),
              "--error|--no-markup|--title=アプリケーションエラー|--text=" + shownInDialog + "|");
    EXPECT_EQ(ReadFile(dir.path() + "/kdialog.args"),
              c.kdialogRuns ? "--title|アプリケーションエラー|--error|" + shownInDialog + "|" : "");
    EXPECT_EQ(ReadFile(dir.path() + "/xmessage.args"), "");
  }
}

// A dialog is not even tried when it could not be seen or not be read at all: no display, a
// display that refuses, one that takes the connection and never answers (a stopped X server, a
// dead ssh forwarding, a port that never completes the handshake), or no installed font that
// draws even the ASCII characters. The silent ones are given up after a few seconds. The account
// names the step that failed.
TEST(ErrorBoxTest, FallsBackToStandardErrorWhenNoDisplayAnswersOrNothingIsLegible) {
  XvfbServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer stopped;
  ASSERT_TRUE(stopped.ok());
  XvfbServer locked(true);
  ASSERT_TRUE(locked.ok());
  stopped.Pause(true);
  SilentListener silent;
  UnansweredListener unanswered;
  // An X display n is TCP port 6000 + n.
  ASSERT_GT(silent.Port(), 6000);
  ASSERT_GT(unanswered.Port(), 6000);
  const std::string silentTcp = "127.0.0.1:" + std::to_string(silent.Port() - 6000);
  const std::string noHandshake = "127.0.0.1:" + std::to_string(unanswered.Port() - 6000);
  TempDir dir;
  FakeDialog(dir, "zenity");
  const std::string emptyFonts =
      dir.Write("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + dir.path() +
                                  "/nofonts</dir><cachedir>" + dir.path() +
                                  "/cache</cachedir></fontconfig>\n");
  // "unix:" keeps the X library from trying TCP on localhost after the local socket.
  const std::string refusing = "unix:" + std::to_string(4000 + getpid() % 1000);
  const std::string stderrText = "; the text went to standard error";
  const auto silence = [&](const std::string& display) {
    return "X display \"" + display + "\" did not answer within 5 s" + stderrText;
  };
  const struct {
    const char* name;
    std::string display;
    std::string fontconfigFile;
    std::string account;
  } cases[] = {
      {"no display", "", "", "no display: DISPLAY and WAYLAND_DISPLAY are not set" + stderrText},
      {"refusing display", refusing, "",
       "X display \"" + refusing + "\" refused the connection" + stderrText},
      // The X library's complaint about it stays off standard error.
      {"display that refuses this client", locked.display(), "",
       "X display \"" + locked.display() + "\" refused the connection" + stderrText},
      {"stopped X server", stopped.display(), "", silence(stopped.display())},
      {"silent TCP display", silentTcp, "", silence(silentTcp)},
      {"TCP handshake never completes", noHandshake, "", silence(noHandshake)},
      {"no fonts", x.display(), emptyFonts,
       "X display \"" + x.display() + "\" answered; the fonts cannot draw the text" + stderrText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() + "/zenity.args");
    const ErrorBoxRun run = RunErrorBox({{"PATH", dir.path() + ":/usr/bin:/bin"},
                                         {"DISPLAY", c.display},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"FONTCONFIG_FILE", c.fontconfigFile},
                                         {"XAUTHORITY", "/nonexistent"},
                                         {"zenity_EXIT", "0"}},
                                        u"タイトル", u"本文 ends with CR LF\r\n");
    ASSERT_TRUE(run.finished) << "still waiting after " << run.elapsedMs << " ms";
    // The display's few seconds, with a margin for a loaded machine.
    EXPECT_LT(run.elapsedMs, 30000);
    EXPECT_EQ(run.err, "タイトル\n本文 ends with CR LF\n");
    EXPECT_EQ(run.account, c.account);
    EXPECT_EQ(ReadFile(dir.path() + "/zenity.args"), "") << "the dialog was started";
  }
}

// A dialog program that never puts a window on the display (stuck in its toolkit, or waiting
// for a display that stopped after it was asked) is ended after some seconds and the next one
// is tried; then the text goes to standard error.
TEST(ErrorBoxTest, EndsADialogThatShowsNoWindow) {
  XvfbServer x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed";
  TempDir dir;
  const std::string stuck =
      dir.Write("zenity", "#!/bin/sh\necho $$ > " + dir.path() + "/zenity.pid\nexec sleep 600\n");
  chmod(stuck.c_str(), 0755);
  FakeDialog(dir, "kdialog");
  const ErrorBoxRun run = RunErrorBox({{"PATH", dir.path() + ":/usr/bin:/bin"},
                                       {"DISPLAY", x.display()},
                                       {"WAYLAND_DISPLAY", ""},
                                       {"kdialog_EXIT", "255"}},
                                      u"タイトル", u"本文");
  ASSERT_TRUE(run.finished) << "still waiting after " << run.elapsedMs << " ms";
  EXPECT_GE(run.elapsedMs, 10000);
  EXPECT_LT(run.elapsedMs, 40000);
  EXPECT_EQ(run.err, "タイトル\n本文\n");
  EXPECT_EQ(run.account, "X display \"" + x.display() +
                             "\" answered; zenity put no window on the display within 10 s and "
                             "was ended; kdialog ended with status 255; the text went to "
                             "standard error");
  const pid_t dialog = std::stoi(ReadFile(dir.path() + "/zenity.pid"));
  EXPECT_NE(kill(dialog, 0), 0) << "the stuck dialog is still running";
}

}  // namespace
