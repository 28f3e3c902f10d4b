#include "platform/System.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/SysUtils.h"
#include "support/Process.h"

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

// The dialog program is found in PATH, started without a shell with the title and text as
// arguments, and waited for; when it fails, the text goes to standard error instead.
TEST(SystemTest, ErrorBoxUsesTheDialogProgramWhenADisplayIsThere) {
  TempDir dir;
  const std::string record = dir.path() + "/args";
  const std::string zenity =
      dir.Write("zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > " + record +
                              "\nexit ${DIALOG_EXIT:-0}\n");
  chmod(zenity.c_str(), 0755);
  const std::string title = "アプリケーションエラー", text = "E が $HOME `x` で\r\n";
  for (const char* exitCode : {"0", "1"}) {
    SCOPED_TRACE(exitCode);
    // Forked where it stands, so the child uses this test's directory.
    testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(
        {
          setenv("PATH", dir.path().c_str(), 1);
          setenv("DISPLAY", ":97", 1);
          setenv("DIALOG_EXIT", exitCode, 1);
          ShowErrorBox(Utf8ToUtf16(title), Utf8ToUtf16(text));
          std::exit(0);
        },
        testing::ExitedWithCode(0), exitCode[0] == '0' ? "^$" : "アプリケーションエラー\nE が");
    std::ifstream in(record);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "--error|--no-markup|--title=" + title + "|--text=" + text + "|");
  }
}

TEST(SystemTest, ErrorBoxWithoutADisplayWritesToStandardError) {
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        ShowErrorBox(u"タイトル", u"本文\r\n");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^タイトル\n本文\r\n$");
}

}  // namespace
