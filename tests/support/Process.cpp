// SPDX-License-Identifier: MIT
// Child processes for tests, always bounded by a deadline.
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/BuildPaths.h"

// POSIX requires the program itself to declare environ.
extern char** environ;

namespace {

// The ELF class, byte order and machine of a program file (empty when it is no ELF file).
std::string ElfKind(const char* path) {
  // A file shorter than 20 bytes, or one without the ELF magic, gives an empty result.
  char header[20] = {};
  std::ifstream f(path, std::ios::binary);
  static constexpr char kMagic[] = {'\x7F', 'E', 'L', 'F'};
  if (!f.read(header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return {};
  return {header[4], header[5], header[18], header[19]};
}

// In a cross build the tests run under a user-mode emulator, and a program of the build that a
// test starts (the mailer, say) is for the same foreign machine: the kernel cannot run it, so it
// goes through the emulator as well. Programs of the machine itself (sh, python3) run as they
// are. BuildPaths::kEmulator holds the emulator's command line, its words separated by '|'.
std::vector<std::string> WithEmulator(const std::vector<std::string>& argv) {
  // The test program itself runs under the emulator, so /proc/self/exe has the foreign machine's
  // kind, and only programs of that same kind are wrapped. The words are split at '|':
  // "qemu-arm|-L|/sysroot" becomes {"qemu-arm", "-L", "/sysroot"}, with argv appended after them.
  const std::string emulator = BuildPaths::kEmulator;
  if (emulator.empty() || argv.empty()) return argv;
  const std::string kind = ElfKind(argv[0].c_str());
  if (kind.empty() || kind != ElfKind("/proc/self/exe")) return argv;
  std::vector<std::string> wrapped;
  for (size_t at = 0;;) {
    const size_t bar = emulator.find('|', at);
    wrapped.push_back(emulator.substr(at, bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace

// An inherited entry is dropped when any env entry has its name, with or without '='; afterwards
// only entries with '=' are appended, in their given order. Example: inherited LANG=C and HOME=/h
// with env {"LANG=en", "HOME"} gives LANG=en, and HOME is left out.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& o : env) overridden |= o.substr(0, o.find('=')) == name;
    if (!overridden) envStore.push_back(entry);
  }
  for (const auto& o : env)
    if (o.find('=') != std::string::npos) envStore.push_back(o);
  return envStore;
}

ProcessResult RunProcess(const std::vector<std::string>& programArgv,
                         const std::vector<std::string>& env, int timeoutMs) {
  const std::vector<std::string> argv = WithEmulator(programArgv);
  std::vector<std::string> envStore = ChildEnvironment(env);
  std::vector<char*> envp, args;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Standard input comes from /dev/null, so a child that reads input sees end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Taken before the spawn, so elapsedMs includes start-up.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Closing the write ends lets read return 0 once the child, and anything holding its
  // descriptors, has exited.
  close(outPipe[1]);
  close(errPipe[1]);
  ProcessResult result;
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Both pipes are drained together, so a child that fills one pipe never stalls while the other
  // is read; the loop ends when both reach end of file or the deadline passes.
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The killed child is reaped by the waitpid below; exitCode then stays -1 because it did not
    // exit normally.
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one interrupted by a signal, simply retries against the recomputed
    // deadline.
    if (poll(fds, 2, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  // A child ended by a signal leaves exitCode at -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Two pipes link the processes: through ready the child reports whether its open succeeded, and it
// blocks reading release until the parent closes the write end. alarm(60) ends the child should
// the release never come.
WriterHold::WriterHold(const std::string& path) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    alarm(60);
    // The child closes the ends it does not use, so its read on release returns once the parent's
    // copy is closed.
    close(release[1]);
    close(ready[0]);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    const char state = fd >= 0 ? '1' : '0';
    (void)!write(ready[1], &state, 1);
    char c;
    (void)!read(release[0], &c, 1);  // returns when the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char state = '0';
  pollfd p{ready[0], POLLIN, 0};
  // Waits at most 10 s for the child's report; ok_ is true only for '1', and a failed fork leaves
  // it false.
  if (pid_ > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &state, 1) == 1) ok_ = state == '1';
  close(ready[0]);
}

// Closing release_ wakes the child, which exits; it is then reaped.
WriterHold::~WriterHold() {
  if (release_ >= 0) close(release_);
  if (pid_ > 0) {
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

TempDir::TempDir() {
  // mkdtemp replaces the X's with unique characters and creates the directory.
  std::string templ = (std::filesystem::temp_directory_path() / "davozavev-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  path_ = templ;
}

// The error_code overload keeps the destructor from throwing.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  const std::string p = path_ + "/" + name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}
