// SPDX-License-Identifier: MIT
#include "platform/System.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/SysUtils.h"
#include "support/Process.h"
#include "support/Xvfb.h"

namespace {

DECLARE_EXCEPTION_CLASS(ERaiseSiteTest, Exception);

__attribute__((noinline)) void RaiseHere() { throw ERaiseSiteTest(u"x"); }

TEST(SystemTest, RaiseAddressPointsIntoTheRaisingFunction) {
  try {
    RaiseHere();
  } catch (const Exception& e) {
    const auto site = reinterpret_cast<uintptr_t>(e.RaiseAddress());
    const auto fn = reinterpret_cast<uintptr_t>(&RaiseHere);
    EXPECT_GT(site, fn);
    EXPECT_LT(site, fn + 4096);
    EXPECT_LT(ModuleRelativeAddress(e.RaiseAddress()), site);
    EXPECT_EQ(ModuleRelativeAddress(e.RaiseAddress()) -
                  ModuleRelativeAddress(reinterpret_cast<const void*>(&RaiseHere)),
              site - fn);
  }
}

TEST(SystemTest, NamesAndTexts) {
  EXPECT_EQ(ExtractFileName(u"/usr/bin/DaVozavev"), u"DaVozavev");
  EXPECT_EQ(ExtractFileName(u"DaVozavev"), u"DaVozavev");
  EXPECT_EQ(ExtractFileName(GetModuleFileName()), u"platform_tests");
  EXPECT_EQ(TypeDisplayName(typeid(std::runtime_error)), u"std::runtime_error");
  EXPECT_FALSE(SysErrorMessage(ENOENT).empty());
}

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

// Runs ShowErrorBox in a child with the given environment and returns what it wrote to
// standard error.
std::string ErrorBoxStderr(const std::vector<std::pair<const char*, std::string>>& env,
                           std::u16string_view title, std::u16string_view text) {
  // Forked where it stands, so the child uses this test's directory.
  testing::FLAGS_gtest_death_test_style = "fast";
  testing::internal::CaptureStderr();
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value.empty())
        unsetenv(name);
      else
        setenv(name, value.c_str(), 1);
    }
    ShowErrorBox(title, text);
    std::fflush(stderr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return testing::internal::GetCapturedStderr();
}

// With a display that answers and fonts for the text, the dialog program is started without a
// shell, with LF line ends; it counts as shown whether it was closed by its button (0) or by
// Escape or the close box (1), and then nothing reaches standard error, also not the dialog's
// own complaints. Any other status means it was not shown: the next program is tried, and at
// the end the text goes to standard error.
TEST(SystemTest, ErrorBoxUsesADialogThatCanBeShownAndOtherwiseStandardError) {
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
  const struct {
    const char* zenityExit;
    const char* kdialogExit;
    bool kdialogRuns;
    std::string err;
  } cases[] = {
      {"0", "0", false, ""},
      {"1", "0", false, ""},
      {"255", "0", true, ""},
      {"255", "1", true, ""},
      {"255", "134", true, shownOnStderr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zenityExit) + "/" + c.kdialogExit);
    std::filesystem::remove(dir.path() + "/kdialog.args");
    const std::string err = ErrorBoxStderr({{"PATH", dir.path() + ":/usr/bin:/bin"},
                                            {"DISPLAY", x.display()},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"zenity_EXIT", c.zenityExit},
                                            {"kdialog_EXIT", c.kdialogExit},
                                            {"xmessage_EXIT", "0"}},
                                           title, text);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(ReadFile(dir.path() + "/zenity.args"),
              "--error|--no-markup|--title=アプリケーションエラー|--text=" + shownInDialog + "|");
    EXPECT_EQ(ReadFile(dir.path() + "/kdialog.args"),
              c.kdialogRuns ? "--title|アプリケーションエラー|--error|" + shownInDialog + "|" : "");
    EXPECT_EQ(ReadFile(dir.path() + "/xmessage.args"), "");
  }
}

// A dialog is not even tried when it could not be read or not be seen: no display at all, a
// display that does not answer, or no installed font for the text's characters.
TEST(SystemTest, ErrorBoxFallsBackToStandardErrorWhenADialogWouldNotBeLegible) {
  XvfbServer x;
  TempDir dir;
  FakeDialog(dir, "zenity");
  const std::string emptyFonts =
      dir.Write("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + dir.path() +
                                  "/nofonts</dir><cachedir>" + dir.path() +
                                  "/cache</cachedir></fontconfig>\n");
  const struct {
    const char* name;
    std::string display;
    std::string fontconfigFile;
  } cases[] = {
      {"no display", "", ""},
      // "unix:" keeps the X library from trying TCP on localhost after the local socket.
      {"silent display", "unix:" + std::to_string(4000 + getpid() % 1000), ""},
      {"no fonts", x.ok() ? x.display() : "", emptyFonts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() + "/zenity.args");
    const std::string err = ErrorBoxStderr({{"PATH", dir.path() + ":/usr/bin:/bin"},
                                            {"DISPLAY", c.display},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"FONTCONFIG_FILE", c.fontconfigFile},
                                            {"zenity_EXIT", "0"}},
                                           u"タイトル", u"本文 ends with CR LF\r\n");
    EXPECT_EQ(err, "タイトル\n本文 ends with CR LF\n");
    EXPECT_EQ(ReadFile(dir.path() + "/zenity.args"), "") << "the dialog was started";
  }
}

}  // namespace
