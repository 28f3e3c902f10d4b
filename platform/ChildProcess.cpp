// SPDX-License-Identifier: MIT
// Child processes over posix_spawn, fork, waitpid and /proc.
#include "platform/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace {

// How long a killed helper may take to be reaped.
constexpr int kChildReapLimitMs = 1000;
// How far down from a process its descendants are looked at for a socket.
constexpr int kSocketSearchDepth = 4;
// How often a bounded wait for a child's end looks again.
constexpr useconds_t kReapPollUs = 10000;

// The code is filled only for an exit and the signal only for a death by signal, so an exit with
// code 3 gives {true, 3, 0} and a SIGKILL gives {false, 0, 9}.
ProcessEnd EndOf(int status) {
  ProcessEnd end;
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : 0;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

// Runs in the forked child before its body. If /dev/null cannot be opened, the child keeps the
// parent's output. The dup2 copies do not inherit the temporary descriptor's close-on-exec flag.
void SilenceOutput() {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, 1);
  dup2(null, 2);
  close(null);
}

// Descendants are searched depth-first before the process's own descriptors. A process deeper than
// kSocketSearchDepth only has its own descriptors checked. Any directory that cannot be read
// counts as holding no socket.
bool HoldsSocketAt(ProcessId pid, int depth) {
  if (depth <= kSocketSearchDepth) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    for (long child = 0; children >> child;)
      if (HoldsSocketAt(static_cast<ProcessId>(child), depth + 1)) return true;
  }
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  char target[64];
  while (!found) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    const std::string link = dir + "/" + e->d_name;
    // readlink does not terminate the string. The n > 7 test ensures that the seven compared bytes
    // were actually written. The "." and ".." entries fail readlink with n = -1 and match nothing.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    found = n > 7 && std::strncmp(target, "socket:", 7) == 0;
  }
  closedir(d);
  return found;
}

}  // namespace

std::string FindInPath(const char* program) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  // An empty PATH entry, whether leading, trailing or between two colons, stands for the current
  // directory. The <= lets a trailing colon yield one last empty entry: with "/bin:" the loop
  // tries "/bin/prog" and then "./prog".
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string candidate = (j > i ? dirs.substr(i, j - i) : ".") + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return {};
}

std::vector<std::string> EnvironmentStrings() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// The argv and envp pointers point into the caller's strings, which stay alive for the whole
// posix_spawn call. posix_spawn returns its error number rather than setting errno, which is why
// it goes straight into error.
ProcessId SpawnQuiet(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment, int& error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGIO);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The default set takes effect only with this flag. Without it, a signal this process ignores
  // would stay ignored across the exec.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return error == 0 ? pid : 0;
}

// Polls with WNOHANG every kReapPollUs, so ms = 1000 means about a hundred tries. A return of 0
// means the child still runs. Any error other than EINTR, such as ECHILD, gives up at once.
bool ReapWithin(ProcessId pid, int ms, ProcessEnd* end) {
  const int64_t deadline = MonotonicMs() + ms;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (end) *end = EndOf(status);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (MonotonicMs() >= deadline) return false;
    usleep(kReapPollUs);
  }
}

bool WaitForEnd(ProcessId pid, ProcessEnd& end) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  end = EndOf(status);
  return true;
}

void AskToEnd(ProcessId pid) { kill(pid, SIGTERM); }

void ForceEnd(ProcessId pid) { kill(pid, SIGKILL); }

// A stat line reads "pid (name) state ppid ...". Searching from the last ')' keeps a name holding
// ')' from shifting the fields. Then %*c skips the state letter before ppid is read.
ProcessId ParentOf(ProcessId pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return 0;
  const auto n = static_cast<size_t>(got);
  buf[n] = '\0';
  // The command name in parentheses may hold anything, also blanks and parentheses.
  const char* end = std::strrchr(buf, ')');
  int ppid = 0;
  if (!end || std::sscanf(end + 1, " %*c %d", &ppid) != 1) return 0;
  return ppid;
}

bool HoldsSocket(ProcessId pid) { return HoldsSocketAt(pid, 0); }

void WriteByte(int fd, char c) {
  // Only EINTR is retried. Any other failure, such as a parent that closed its read end, loses the
  // byte without notice.
  while (write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

ByteChild::ByteChild(const std::function<void(int out)>& body) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of any program that either process later execs.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case no death signal would come. A
    // changed parent id catches that case.
    if (getppid() != parent) _exit(0);
    close(fds[0]);
    SilenceOutput();
    body(fds[1]);
    _exit(0);
  }
  // The parent drops its copy of the write end. Once the child ends, the read end then sees end of
  // file, which ReadByte reports as -2.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  fd_ = fds[0];
}

ByteChild::~ByteChild() {
  // Closing the read end first turns any further write from the child into an error instead of a
  // block.
  if (fd_ >= 0) close(fd_);
  if (pid_ > 0) {
    ForceEnd(pid_);
    ReapWithin(pid_, kChildReapLimitMs);
  }
}

int ByteChild::ReadByte(int64_t deadline) {
  if (fd_ < 0) return -2;
  if (!ReadableBefore(fd_, deadline)) return -1;
  char c = 0;
  ssize_t n = 0;
  do {
    n = read(fd_, &c, 1);
  } while (n < 0 && errno == EINTR);
  // The cast to unsigned char maps the byte 0xFF to 255, so a real byte is never mistaken for -1.
  // End of file and read errors both give -2.
  return n == 1 ? static_cast<unsigned char>(c) : -2;
}
