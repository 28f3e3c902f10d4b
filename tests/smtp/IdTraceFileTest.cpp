// SPDX-License-Identifier: MIT
// The trace file: never a wait, never a planted link.
#include "smtp/IdTraceFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/SysUtils.h"
#include "smtp/IdSMTPTrace.h"
#include "support/Process.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A file that cannot be opened gives no trace file object, and a trace without one is silent.
TEST(TraceFileTest, UnopenableFileIsNoTrace) {
  TempDir dir;
  EXPECT_EQ(TIdTraceFile::Open(Utf8ToUtf16(dir.path())), nullptr);
  EXPECT_EQ(TIdTraceFile::Open(Utf8ToUtf16(dir.path() + "/missing/dir/trace.log")), nullptr);
  EXPECT_EQ(TIdTraceFile::Open(u""), nullptr);
  auto trace = MakeComponent<TIdSMTPTrace>(nullptr);
  TIdBytes b{'x', '\r', '\n'};
  trace->Send(b);
  trace->Failed(std::runtime_error("x"));
}

// A FIFO whose reader does not read: every line is handed over at once or dropped, and the
// count of dropped lines follows once the reader catches up.
TEST(TraceFileTest, FullFifoDropsLinesInsteadOfWaiting) {
  TempDir dir;
  const std::string fifo = dir.path() + "/trace.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto file = TIdTraceFile::Open(Utf8ToUtf16(fifo));
  ASSERT_NE(file, nullptr);
  const std::u16string line(1000, u'y');
  auto writing = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) file->WriteLine(line);
  });
  const bool finished = writing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Drained either way, so that a writer that does wait is released and the test ends.
  std::string got;
  char buffer[65536];
  const auto drain = [&] {
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<size_t>(n));
  };
  while (writing.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) drain();
  ASSERT_TRUE(finished) << "a write to the trace waited for its reader";
  drain();
  EXPECT_GT(file->Dropped(), 0);
  file.reset();
  drain();
  ::close(reader);
  EXPECT_NE(got.find(" lines dropped (the file did not take them at once)\n"), std::string::npos);
  // Every line that arrived is whole: a line cut short starts no line of its own.
  const std::regex lineShape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d .*$)");
  std::istringstream in(got);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) {
      EXPECT_TRUE(std::regex_match(l, lineShape)) << l.substr(0, 60);
    }
  }
}

// In a sticky directory that everyone may write to, a link planted by somebody else is not
// followed; the user's own link is, and so is any link elsewhere.
TEST(TraceFileTest, PlantedSymlinkInASharedDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  TempDir dir;
  const std::string shared = dir.path() + "/shared", plain = dir.path() + "/plain";
  const std::string target = dir.path() + "/victim";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
  std::ofstream(target) << "precious\n";
  struct Case {
    const char* name;
    std::string link;
    uid_t owner;
    bool followed;
  } const cases[] = {
      {"somebody else's link in a shared directory", shared + "/foreign", 65534, false},
      {"the user's own link in a shared directory", shared + "/own", ::geteuid(), true},
      {"somebody else's link elsewhere", plain + "/foreign", 65534, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::symlink(target.c_str(), c.link.c_str()), 0);
    ASSERT_EQ(::lchown(c.link.c_str(), c.owner, c.owner), 0);
    const std::string before = ReadAll(target);
    auto file = TIdTraceFile::Open(Utf8ToUtf16(c.link));
    EXPECT_EQ(file != nullptr, c.followed);
    if (file) file->WriteLine(u"line");
    file.reset();
    EXPECT_EQ(ReadAll(target) != before, c.followed);
  }
  // A plain file in the shared directory is created all the same.
  EXPECT_NE(TIdTraceFile::Open(Utf8ToUtf16(shared + "/new.trace")), nullptr);
}

}  // namespace
