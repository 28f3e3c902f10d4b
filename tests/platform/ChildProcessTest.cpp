// SPDX-License-Identifier: MIT
#include "platform/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

// Each script either exits or signals its own shell. WaitForEnd must report this as exited and
// code, or as signal: "exit 7" gives exited true, code 7, signal 0.
TEST(ChildProcessTest, QuietChildrenEndAsTheyEnded) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 7", true, 7, 0},
      {"kill -TERM $$", false, 0, 15},
      // SIGPIPE has its default action in the child, whatever the parent did with it.
      {"kill -PIPE $$", false, 0, 13},
  };
  // An ignored SIGPIPE would be inherited through exec; the program does ignore it.
  const auto saved = std::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE stays ignored in this process for the whole loop. The PIPE case therefore passes only
  // if the child does not keep that disposition.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // error starts at -1, so the later check shows that SpawnQuiet itself set it to 0.
    int error = -1;
    const ProcessId pid = SpawnQuiet("/bin/sh", {"-c", c.script}, EnvironmentStrings(), error);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(error, 0);
    ProcessEnd end;
    ASSERT_TRUE(WaitForEnd(pid, end));
    EXPECT_EQ(end.exited, c.exited);
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.signal, c.signal);
  }
  // This restores the SIGPIPE disposition saved before the loop.
  std::signal(SIGPIPE, saved);
}

// A program that cannot be executed gives 0 instead of a pid, with errno's ENOENT in error.
TEST(ChildProcessTest, AProgramThatCannotRunIsAnErrorNotAChild) {
  int error = 0;
  EXPECT_EQ(SpawnQuiet("/nonexistent/program", {}, {}, error), 0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(FindInPath("no-such-program-anywhere").empty());
  // rfind finds the last '/', so the substring is the last path component with its slash.
  EXPECT_EQ(FindInPath("sh").substr(FindInPath("sh").rfind('/')), "/sh");
}

// Both bounded reaps fail while sleep runs, and the elapsed check keeps them well under 10 s.
// AskToEnd then makes the child end by signal 15.
TEST(ChildProcessTest, BoundedWaitsKeepTheirBounds) {
  int error = 0;
  const ProcessId pid = SpawnQuiet("/bin/sleep", {"30"}, {}, error);
  ASSERT_GT(pid, 0);
  const int64_t start = MonotonicMs();
  EXPECT_FALSE(ReapWithin(pid, 0));
  EXPECT_FALSE(ReapWithin(pid, 100));
  EXPECT_LT(MonotonicMs() - start, 10000);
  EXPECT_EQ(ParentOf(pid), getpid());
  AskToEnd(pid);
  ProcessEnd end;
  ASSERT_TRUE(ReapWithin(pid, 10000, &end));
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.signal, 15);
}

TEST(ChildProcessTest, AByteChildAnswersThenEnds) {
  // The lambda runs in the child and writes to out. ReadByte returns each byte in order, then -2
  // once the child is done.
  ByteChild child([](int out) {
    WriteByte(out, 'a');
    WriteByte(out, 'b');
  });
  ASSERT_TRUE(child.ok());
  const int64_t deadline = MonotonicMs() + 10000;
  EXPECT_EQ(child.ReadByte(deadline), 'a');
  EXPECT_EQ(child.ReadByte(deadline), 'b');
  EXPECT_EQ(child.ReadByte(deadline), -2);
}

TEST(ChildProcessTest, ASilentByteChildIsGivenUpOnAtTheDeadline) {
  const int64_t start = MonotonicMs();
  {
    // The child never writes, so ReadByte returns -1 when the 50 ms deadline passes. The inner
    // scope makes the destructor run before the elapsed check.
    ByteChild child([](int) {
      for (;;) pause();
    });
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(child.ReadByte(MonotonicMs() + 50), -1);
  }
  // The destructor kills the child and reaps it within its own bound.
  EXPECT_LT(MonotonicMs() - start, 10000);
}

}  // namespace
