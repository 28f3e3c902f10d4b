// SPDX-License-Identifier: MIT
// Xvfb for tests: it picks the display number itself and reports it on a pipe (-displayfd),
// which also tells when it is ready for clients.
#include "support/Xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    const std::string candidate = dirs.substr(i, j - i) + "/" + name;
    if (j > i && access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return {};
}

namespace {

// An authority file with one MIT-MAGIC-COOKIE-1 entry, in the file's own format: big-endian
// lengths before each field (family, address, display number, name, data).
bool WriteAuthority(const std::string& path) {
  std::string bytes;
  auto field = [&](const std::string& f) {
    bytes.push_back(static_cast<char>(f.size() >> 8));
    bytes.push_back(static_cast<char>(f.size() & 0xFF));
    bytes += f;
  };
  bytes += std::string("\x01\x00", 2);  // FamilyLocal
  field("davozavev-test");
  field("0");
  field("MIT-MAGIC-COOKIE-1");
  field("0123456789abcdef");
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

XvfbServer::XvfbServer(bool refuseClients) {
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) return;
  if (refuseClients) {
    char path[] = "/tmp/davozavev-xauth-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    close(fd);
    authFile_ = path;
    if (!WriteAuthority(authFile_)) return;
  }
  int fds[2];
  if (pipe(fds) != 0) return;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string fd = std::to_string(fds[1]);
  // Local sockets only: nothing of a test may listen on the network.
  std::vector<std::string> args = {xvfb, "-displayfd",  fd,          "-screen",
                                   "0",  "1024x768x24", "-nolisten", "tcp"};
  if (!authFile_.empty()) args.insert(args.end(), {"-auth", authFile_});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) == 1) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

void XvfbServer::Pause(bool stopped) {
  if (pid_ > 0) kill(pid_, stopped ? SIGSTOP : SIGCONT);
}

XvfbServer::~XvfbServer() {
  if (!authFile_.empty()) unlink(authFile_.c_str());
  if (pid_ <= 0) return;
  // A stopped server would hold the signal until it goes on.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}
