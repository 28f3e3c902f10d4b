// Process services over POSIX, dlfcn and the C++ ABI.
#include "platform/System.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/SysUtils.h"

extern char** environ;

std::u16string SysErrorMessage(int error) {
  locale_t loc = newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr))
    loc = newlocale(LC_MESSAGES_MASK, "C", static_cast<locale_t>(nullptr));
  std::u16string text;
  if (loc != static_cast<locale_t>(nullptr)) {
    text = Utf8ToUtf16(strerror_l(error, loc));
    freelocale(loc);
  } else {
    text = Utf8ToUtf16(strerror(error));
  }
  return text;
}

void Sleep(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::u16string GetModuleFileName() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return Utf8ToUtf16(std::string_view(buf.data(), static_cast<size_t>(n)));
}

std::u16string ExtractFileName(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'/');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

uintptr_t ModuleRelativeAddress(const void* address) {
  Dl_info info{};
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (address && dladdr(address, &info) != 0 && info.dli_fbase) {
    const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (a >= base) return a - base;
  }
  return a;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

std::u16string TypeDisplayName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return Utf8ToUtf16(status == 0 && name ? name.get() : type.name());
}

namespace {

std::string FindInPath(const char* program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string candidate = (j > i ? dirs.substr(i, j - i) : ".") + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return {};
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// Runs the dialog program without a shell and waits for it. True when it ran and was closed
// normally (exit status 0).
bool RunDialog(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The dialog starts with the default signal actions, not with what this process changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGIO);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ShowDialog(const std::string& title, const std::string& text) {
  if (!HasDisplay()) return false;
  struct Dialog {
    const char* program;
    std::vector<std::string> args;
  };
  const Dialog dialogs[] = {
      {"zenity", {"--error", "--no-markup", "--title=" + title, "--text=" + text}},
      {"kdialog", {"--title", title, "--error", text}},
      {"xmessage", {"-center", "-title", title, "-buttons", "OK:0", "-default", "OK", text}},
  };
  for (const auto& d : dialogs) {
    const std::string path = FindInPath(d.program);
    if (!path.empty()) return RunDialog(path, d.args);
  }
  return false;
}

}  // namespace

void ShowErrorBox(std::u16string_view title, std::u16string_view text) {
  const std::string t = Utf16ToUtf8(title);
  const std::string m = Utf16ToUtf8(text);
  if (ShowDialog(t, m)) return;
  const std::string out = t + "\n" + m;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}
