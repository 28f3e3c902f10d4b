// SPDX-License-Identifier: MIT
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/SysUtils.h"
#include "support/Process.h"

namespace {

std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

TEST(FileSystemTest, ExistenceFollowsLinksAndRejectsDirectories) {
  TempDir dir;
  const std::string file = dir.Write("report.txt", "x");
  const std::string& d = dir.path();
  std::filesystem::create_directory(d + "/sub");
  std::filesystem::create_symlink(file, d + "/link-file");
  std::filesystem::create_symlink(d + "/sub", d + "/link-dir");
  std::filesystem::create_symlink(d + "/gone", d + "/link-dangling");
  std::filesystem::create_symlink(d + "/link-file", d + "/link-link");
  const std::string replaced = dir.Write("r\xEF\xBF\xBD.txt", "x");  // U+FFFD in the name
  const struct {
    std::u16string path;
    bool exists;
  } cases[] = {
      {U(file), true},
      {U(d + "/sub"), false},
      {U(d + "/link-file"), true},
      {U(d + "/link-dir"), false},
      {U(d + "/link-dangling"), false},
      {U(d + "/link-link"), true},
      {U(d + "/missing.txt"), false},
      {U(file + "/below"), false},                  // a component that is not a directory
      {U(d + "/" + std::string(300, 'n')), false},  // name too long
      {U(file) + u'\0' + u"tail", false},           // never the shorter path before a NUL
      {U(replaced), true},
      {U(d + "/r") + u'\xD800' + u".txt", false},  // a lone surrogate never names U+FFFD
      {u"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    EXPECT_EQ(FileExists(c.path), c.exists);
  }
}

// A file name is bytes: names that are not UTF-8 must reach exactly their own file, never a
// look-alike whose name holds U+FFFD where the bad bytes were.
TEST(FileSystemTest, NamesThatAreNotUtf8OpenTheirOwnFile) {
  TempDir dir;
  dir.Write("r\xEF\xBF\xBD.txt", "the U+FFFD look-alike");
  const std::string names[] = {
      "r\xFF.txt",                         // a byte that never occurs in UTF-8
      "r\xE9sum\xE9.txt",                  // Latin-1
      "\xED\xA0\x80.txt",                  // an encoded surrogate
      "\xC0\xAF.txt",                      // an overlong form
      "cut\xE3\x83",                       // a sequence cut off by the end
      "\xE3\x83\x90\xFF\xE3\x82\xB0.txt",  // valid around a bad byte
  };
  for (const auto& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string file = dir.Write(name, "content of " + name);
    const std::u16string path = NativeNameToString(file);
    EXPECT_TRUE(FileExists(path));
    int error = 0;
    const int fd = OpenFileDenyWrite(path, error);
    ASSERT_GE(fd, 0) << error;
    std::string got(100, '\0');
    got.resize(static_cast<size_t>(FileReadAll(fd, got.data(), 100, error)));
    FileClose(fd);
    EXPECT_EQ(got, "content of " + name);
  }
  // Well-formed names decode as UTF-8.
  EXPECT_EQ(NativeNameToString("/tmp/\xE3\x83\x90\xE3\x82\xB0 \xF0\x9F\x90\x9B"),
            u"/tmp/バグ \U0001F41B");
  EXPECT_FALSE(FileExists(NativeNameToString(dir.path() + "/r\xFE.txt")));
}

TEST(FileSystemTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  TempDir dir;
  dir.Write("r.txt", "x");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(FileExists(u"r.txt"));
  EXPECT_TRUE(FileExists(u"./r.txt"));
  EXPECT_EQ(ExpandFileName(u"a/../r.txt"), U(dir.path() + "/r.txt"));
  std::filesystem::current_path(old);
  EXPECT_EQ(ExpandFileName(u"/x//y/./z/.."), u"/x/y");
}

TEST(FileSystemTest, AttributesOfLinksAndDirectories) {
  TempDir dir;
  const std::string file = dir.Write("f", "");
  std::filesystem::create_symlink(dir.path(), dir.path() + "/ld");
  uint32_t attrs = 0;
  int error = 0;
  ASSERT_TRUE(GetFileAttributesOf(U(dir.path() + "/ld"), attrs, error));
  EXPECT_EQ(attrs, faReparsePoint | faDirectory);
  ASSERT_TRUE(GetFileAttributesOf(U(file), attrs, error));
  EXPECT_EQ(attrs, 0u);
  EXPECT_FALSE(GetFileAttributesOf(U(dir.path() + "/none"), attrs, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(GetFileAttributesOf(U(file + "/x"), attrs, error));
  EXPECT_EQ(error, ENOTDIR);
}

TEST(FileSystemTest, DenyWriteOpenFailsWhileAnotherProcessWrites) {
  TempDir dir;
  const std::string file = dir.Write("r.txt", "data");
  int error = 0;
  {
    WriterHold writer(file);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(OpenFileDenyWrite(U(file), error), -1);
    EXPECT_EQ(error, EBUSY);
  }
  const int fd = OpenFileDenyWrite(U(file), error);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(FileReadAll(fd, buf, sizeof buf, error), 4);
  FileClose(fd);
  EXPECT_EQ(OpenFileDenyWrite(U(dir.path() + "/missing"), error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(OpenFileDenyWrite(U(dir.path() + "/r") + u'\xDC00' + u".txt", error), -1);
  EXPECT_EQ(error, EINVAL);
}

// While the file is open for reading, a writer that comes along breaks the lease: the kernel
// signals this process, which must survive it, and the writer only gets in after the close.
TEST(FileSystemTest, LeaseBreakNeverEndsTheProcess) {
  TempDir dir;
  const std::string file = dir.Write("r.txt", "data");
  int error = 0;
  const int fd = OpenFileDenyWrite(U(file), error);
  ASSERT_GE(fd, 0);
  const pid_t child = fork();
  if (child == 0) {
    // Non-blocking: refused while the lease is held, but the break is still signalled.
    const int w = open(file.c_str(), O_WRONLY | O_NONBLOCK);
    _exit(w < 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  usleep(50 * 1000);  // let the signal arrive
  char buf[8];
  EXPECT_EQ(FileReadAll(fd, buf, sizeof buf, error), 4);
  FileClose(fd);
  const int w = open(file.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_GE(w, 0);
  if (w >= 0) close(w);
}

// A write lease elsewhere stands for exclusive sharing: the open fails at once, while a link
// to the file still counts as an existing file.
TEST(FileSystemTest, ExclusiveHolderRefusesTheOpenButTheFileExists) {
  TempDir dir;
  const std::string file = dir.Write("r.txt", "data");
  std::filesystem::create_symlink(file, dir.path() + "/link");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    signal(SIGIO, SIG_IGN);
    close(ready[0]);
    close(release[1]);
    const int fd = open(file.c_str(), O_RDWR);
    const char ok = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = '0';
  EXPECT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  int error = 0;
  EXPECT_EQ(OpenFileDenyWrite(U(file), error), -1);
  EXPECT_EQ(error, EBUSY);
  EXPECT_TRUE(FileExists(U(dir.path() + "/link")));
  close(release[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace
