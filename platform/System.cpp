// SPDX-License-Identifier: MIT
// Process services over POSIX, dlfcn and the C++ ABI.
#include "platform/System.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/DynLib.h"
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

std::u16string GetEnvironmentVariable(std::u16string_view name) {
  const char* value = getenv(Utf16ToUtf8(name).c_str());
  return value ? Utf8ToUtf16(value) : std::u16string();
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

// Whether the text could be read in a dialog at all: every visible character of it must be in
// some installed font, or the toolkit draws boxes. Asked of fontconfig (the font catalogue every
// dialog toolkit here draws from), loaded only now; without it nothing can be vouched for.
bool FontsCoverText(std::u16string_view text) {
  struct FcFontSet {
    int nfont;
    int sfont;
    void** fonts;
  };
  struct FontConfig {
    void* (*InitLoadConfigAndFonts)();
    void (*ConfigDestroy)(void*);
    void* (*PatternCreate)();
    void (*PatternDestroy)(void*);
    void* (*ObjectSetBuild)(const char*, ...);
    void (*ObjectSetDestroy)(void*);
    FcFontSet* (*FontList)(void*, void*, void*);
    void (*FontSetDestroy)(FcFontSet*);
    int (*PatternGetCharSet)(void*, const char*, int, void**);
    int (*CharSetHasChar)(void*, uint32_t);
  } fc{};
  int error = 0;
  DynLib::Handle lib = DynLib::Load("libfontconfig.so.1", error);
  if (!lib) return false;
  bool bound = true;
  auto bind = [&](auto& fn, const char* name) {
    void* p = DynLib::Symbol(lib, name, error);
    bound = bound && p != nullptr;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  bind(fc.InitLoadConfigAndFonts, "FcInitLoadConfigAndFonts");
  bind(fc.ConfigDestroy, "FcConfigDestroy");
  bind(fc.PatternCreate, "FcPatternCreate");
  bind(fc.PatternDestroy, "FcPatternDestroy");
  bind(fc.ObjectSetBuild, "FcObjectSetBuild");
  bind(fc.ObjectSetDestroy, "FcObjectSetDestroy");
  bind(fc.FontList, "FcFontList");
  bind(fc.FontSetDestroy, "FcFontSetDestroy");
  bind(fc.PatternGetCharSet, "FcPatternGetCharSet");
  bind(fc.CharSetHasChar, "FcCharSetHasChar");
  bool covered = false;
  // A configuration of our own, read afresh, so that what the dialog will find is what counts.
  void* config = bound ? fc.InitLoadConfigAndFonts() : nullptr;
  if (config) {
    void* pattern = fc.PatternCreate();
    void* objects = fc.ObjectSetBuild("charset", static_cast<char*>(nullptr));
    FcFontSet* fonts = pattern && objects ? fc.FontList(config, pattern, objects) : nullptr;
    if (fonts) {
      std::vector<void*> charsets;
      for (int i = 0; i < fonts->nfont; ++i) {
        void* charset = nullptr;
        if (fc.PatternGetCharSet(fonts->fonts[i], "charset", 0, &charset) == 0 && charset)
          charsets.push_back(charset);
      }
      covered = !charsets.empty();
      for (size_t i = 0; covered && i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
          ++i;
        }
        if (cp <= 0x20 || cp == 0x7F || cp == 0x3000) continue;
        bool found = false;
        for (void* charset : charsets) {
          if (fc.CharSetHasChar(charset, static_cast<uint32_t>(cp))) {
            found = true;
            break;
          }
        }
        covered = found;
      }
      fc.FontSetDestroy(fonts);
    }
    if (objects) fc.ObjectSetDestroy(objects);
    if (pattern) fc.PatternDestroy(pattern);
    fc.ConfigDestroy(config);
  }
  // Not unloaded: the library keeps process-wide state of its own (caches, its default
  // configuration), which would be left behind without an owner; the box ends the process.
  return covered;
}

// Whether an X server answers on DISPLAY: a dialog program started without one prints its
// toolkit's complaint and exits with the same status as a dialog the user dismissed, so the
// two cannot be told apart afterwards.
bool X11DisplayAnswers() {
  const char* display = getenv("DISPLAY");
  if (!display || !*display) return false;
  int error = 0;
  DynLib::Handle lib = DynLib::Load("libX11.so.6", error);
  if (!lib) return false;
  auto open = reinterpret_cast<void* (*)(const char*)>(DynLib::Symbol(lib, "XOpenDisplay", error));
  auto close = reinterpret_cast<int (*)(void*)>(DynLib::Symbol(lib, "XCloseDisplay", error));
  bool answers = false;
  if (open && close) {
    if (void* dpy = open(display)) {
      answers = true;
      close(dpy);
    }
  }
  // Not unloaded, for the same reason as the font library: the X library keeps process-wide
  // state (its locale and connection bookkeeping) that would be left without an owner.
  return answers;
}

// Whether a Wayland compositor listens on WAYLAND_DISPLAY (a socket name under
// XDG_RUNTIME_DIR, or a full path).
bool WaylandDisplayAnswers() {
  const char* name = getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  std::string path = name;
  if (path[0] != '/') {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return answers;
}

bool IsUtf8LocaleName(const char* name) {
  std::string n = name ? name : "";
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n.find("utf-8") != std::string::npos || n.find("utf8") != std::string::npos;
}

// The dialog's environment: ours, except that a locale whose character set is not UTF-8 is
// replaced by C.UTF-8, since the title and text are handed over in UTF-8 and the toolkits
// refuse arguments they cannot read in the locale's character set.
std::vector<std::string> DialogEnvironment() {
  const char* ctype = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = getenv(name);
    if (v && *v) {
      ctype = v;
      break;
    }
  }
  std::vector<std::string> env;
  const bool replace = !IsUtf8LocaleName(ctype);
  for (char** e = environ; *e; ++e) {
    if (replace && std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
    env.emplace_back(*e);
  }
  if (replace) env.emplace_back("LC_ALL=C.UTF-8");
  return env;
}

enum class DialogResult { Closed, NotShown };

// Runs the dialog program without a shell and waits for it. Its standard streams go to
// /dev/null: whatever its toolkit has to say is not ours to pass on. Exit status 0 (the button)
// and 1 (Escape or the window's close box) both mean that the dialog was on screen and the
// user closed it; anything else (cannot run, crashed, refused its arguments) means it was not.
DialogResult RunDialog(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore = DialogEnvironment();
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The dialog starts with the default signal actions, not with what this process changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGIO);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return DialogResult::NotShown;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return DialogResult::NotShown;
  }
  const bool closed = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
  return closed ? DialogResult::Closed : DialogResult::NotShown;
}

// Line breaks as a terminal and a dialog want them: LF only.
std::string WithLfLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The toolkits wrap a line at blanks, slashes, hyphens and between Japanese characters, but
// not inside a long run without any of these (a path of one long name): such a run would widen
// the dialog past the screen and push its button out of sight. It is cut every so many
// characters.
std::string BreakLongRuns(std::string_view text) {
  constexpr size_t kMaxRun = 48;
  std::string out;
  size_t run = 0;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool breakable = u >= 0x80 || c == ' ' || c == '/' || c == '-' || c == '\n';
    if (breakable) {
      run = 0;
    } else if (++run > kMaxRun) {
      out.push_back('\n');
      run = 1;
    }
    out.push_back(c);
  }
  return out;
}

// Tries the dialog programs that draw UTF-8 text with the system's fonts (GTK's zenity, KDE's
// kdialog). xmessage is not among them: it draws with the X server's core fonts, which on a
// usual installation have no Japanese glyphs, so its box would be unreadable.
bool ShowDialog(std::u16string_view title, std::u16string_view text) {
  const bool hasDisplay = X11DisplayAnswers() || WaylandDisplayAnswers();
  if (!hasDisplay) return false;
  if (!FontsCoverText(std::u16string(title) + std::u16string(text))) return false;
  const std::string t = Utf16ToUtf8(title);
  std::string m = BreakLongRuns(WithLfLineEnds(Utf16ToUtf8(text)));
  while (!m.empty() && m.back() == '\n') m.pop_back();
  struct Dialog {
    const char* program;
    std::vector<std::string> args;
  };
  const Dialog dialogs[] = {
      {"zenity", {"--error", "--no-markup", "--title=" + t, "--text=" + m}},
      {"kdialog", {"--title", t, "--error", m}},
  };
  for (const auto& d : dialogs) {
    const std::string path = FindInPath(d.program);
    if (!path.empty() && RunDialog(path, d.args) == DialogResult::Closed) return true;
  }
  return false;
}

}  // namespace

void ShowErrorBox(std::u16string_view title, std::u16string_view text) {
  if (ShowDialog(title, text)) return;
  std::string out = Utf16ToUtf8(title) + "\n" + WithLfLineEnds(Utf16ToUtf8(text));
  if (out.back() != '\n') out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}
