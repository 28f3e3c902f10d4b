// SPDX-License-Identifier: MIT
// The error box over the desktop's dialog programs, started as quiet children and watched
// through the display probes; standard error when none of them can put a readable box on
// screen.
#include "desktop/ErrorBox.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/SysUtils.h"
#include "desktop/DisplayProbe.h"
#include "platform/ChildProcess.h"
#include "platform/System.h"

namespace {

bool IsUtf8LocaleName(const char* name) {
  std::string n = name ? name : "";
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n.find("utf-8") != std::string::npos || n.find("utf8") != std::string::npos;
}

// The dialog's environment: ours, except that a locale whose character set is not UTF-8 is
// replaced by C.UTF-8, since the title and text are handed over in UTF-8 and the toolkits
// refuse arguments they cannot read in the locale's character set. When the dialog is to be
// watched on the X display, its toolkit is told to use X also where it would prefer Wayland,
// whose windows no other client can see.
std::vector<std::string> DialogEnvironment(bool onX) {
  const char* ctype = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      ctype = v;
      break;
    }
  }
  std::vector<std::string> env;
  const bool replace = !IsUtf8LocaleName(ctype);
  for (auto& e : EnvironmentStrings()) {
    if (replace && e.starts_with("LC_ALL=")) continue;
    if (onX && (e.starts_with("GDK_BACKEND=") || e.starts_with("QT_QPA_PLATFORM="))) continue;
    env.push_back(std::move(e));
  }
  if (replace) env.emplace_back("LC_ALL=C.UTF-8");
  if (onX) {
    env.emplace_back("GDK_BACKEND=x11");
    env.emplace_back("QT_QPA_PLATFORM=xcb");
  }
  return env;
}

// How long a dialog program may take to put its window on the X display. A cold start of a
// toolkit on a loaded machine takes a second or two; one that is still not on screen after this
// is stuck (a display that stopped answering, a toolkit waiting for a service), and the user
// would otherwise see nothing while the process is held.
constexpr int kDialogMapLimitMs = 10000;
// How often the dialog's exit is looked for while its window is awaited.
constexpr int kDialogExitPollMs = 50;
// How long a dialog that never showed is given to end on SIGTERM before it is killed.
constexpr int kDialogStopGraceMs = 1000;

// Ends a dialog that is given up on: asked first, then forced, each with a bounded wait.
void StopDialog(ProcessId pid) {
  AskToEnd(pid);
  if (!ReapWithin(pid, kDialogStopGraceMs)) {
    ForceEnd(pid);
    ReapWithin(pid, kDialogStopGraceMs);
  }
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

struct DialogRun {
  bool shown = false;
  std::string note;  // what happened, for the account of the box
};

// Runs the dialog program without a shell and waits for it. Its standard streams go to
// /dev/null: whatever its toolkit has to say is not ours to pass on. Exit status 0 (the button)
// and 1 (Escape or the window's close box) both mean that the dialog was on screen and the
// user closed it; anything else (cannot run, crashed, refused its arguments) means it was not.
// With watchX, a dialog whose window is not mapped on the X display within kDialogMapLimitMs is
// ended and counts as not shown. Once the window is there, the wait has no limit: the user
// reads the box and closes it, and a box on screen is never taken away. On a Wayland display
// (watchX off) no other client can see the dialog's window: all that can be known is whether
// the dialog connected to the compositor at all, so one that holds no socket within
// kDialogMapLimitMs is ended; one that does is waited for until it ends.
DialogRun RunDialog(const char* name, const std::string& program,
                    const std::vector<std::string>& args, bool watchX) {
  // The dialog starts with the default signal actions, not with what this process changed.
  int error = 0;
  const ProcessId pid = SpawnQuiet(program, args, DialogEnvironment(watchX), error);
  const std::string n = name;
  if (pid <= 0) return {false, n + " could not be started: " + Utf16ToUtf8(SysErrorMessage(error))};
  ProcessEnd status;
  bool ended = false;
  // Without a watch (no process could be started for it) nothing can tell a stuck dialog from
  // one on screen, and a box on screen must not be taken away.
  WindowWatch watch(watchX ? pid : 0);
  if (watch.Started()) {
    const auto start = std::chrono::steady_clock::now();
    while (!watch.SeenWithin(kDialogExitPollMs)) {
      ended = ReapWithin(pid, 0, &status);
      if (ended) break;
      if (ElapsedMs(start) >= kDialogMapLimitMs) {
        StopDialog(pid);
        return {false, n + " put no window on the display within " +
                           std::to_string(kDialogMapLimitMs / 1000) + " s and was ended"};
      }
    }
  }
  if (!watchX) {
    // A Wayland client cannot show a window without its connection to the compositor, so a
    // dialog (or the real program behind a wrapper) that holds no socket is not on screen.
    const auto start = std::chrono::steady_clock::now();
    while (!HoldsSocket(pid)) {
      ended = ReapWithin(pid, kDialogExitPollMs, &status);
      if (ended) break;
      if (ElapsedMs(start) >= kDialogMapLimitMs) {
        StopDialog(pid);
        return {false, n + " did not connect to the Wayland display within " +
                           std::to_string(kDialogMapLimitMs / 1000) + " s and was ended"};
      }
    }
  }
  if (!ended && !WaitForEnd(pid, status)) return {false, n + " could not be waited for"};
  if (status.exited && (status.code == 0 || status.code == 1))
    return {true, "shown by " + n + " and closed"};
  if (status.exited) return {false, n + " ended with status " + std::to_string(status.code)};
  return {false, n + " ended by signal " + std::to_string(status.signal)};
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

// A value from the environment in double quotes, with control characters as '?' so that it
// stays on the one line of a transcript.
std::string Quoted(const char* value) {
  std::string q = "\"";
  for (const char* c = value; *c; ++c)
    q.push_back(static_cast<unsigned char>(*c) < 0x20 ? '?' : *c);
  return q + "\"";
}

// What a display check found, for the account of the box; empty when the variable is unset.
std::string DisplayNote(const char* kind, const char* variable, DisplayState state) {
  const char* value = std::getenv(variable);
  const std::string head = std::string(kind) + " display " + Quoted(value ? value : "");
  switch (state) {
    case DisplayState::NotSet:
      return {};
    case DisplayState::Answers:
      return head + " answered";
    case DisplayState::Refuses:
      return head + " refused the connection";
    case DisplayState::Silent:
      return head + " did not answer within " + std::to_string(kDisplayAnswerLimitMs / 1000) + " s";
  }
  return {};
}

// Tries the dialog programs that draw UTF-8 text with the system's fonts (GTK's zenity, KDE's
// kdialog). xmessage is not among them: it draws with the X server's core fonts, which on a
// usual installation have no Japanese glyphs, so its box would be unreadable. Every step taken
// is added to notes.
bool ShowDialog(std::u16string_view title, std::u16string_view text,
                std::vector<std::string>& notes) {
  const char* xName = std::getenv("DISPLAY");
  const char* waylandName = std::getenv("WAYLAND_DISPLAY");
  if ((!xName || !*xName) && (!waylandName || !*waylandName)) {
    notes.push_back("no display: DISPLAY and WAYLAND_DISPLAY are not set");
    return false;
  }
  // A dialog program started without a display prints its toolkit's complaint and exits with the
  // same status as a dialog the user dismissed, so the display is asked first; the fonts are
  // asked in the same bounded child.
  const X11Check x = CheckX11DisplayAndFonts(std::u16string(title) + std::u16string(text));
  const bool onX = x.display == DisplayState::Answers;
  if (const std::string note = DisplayNote("X", "DISPLAY", x.display); !note.empty())
    notes.push_back(note);
  if (!onX) {
    const DisplayState wayland = CheckWaylandDisplay();
    if (const std::string note = DisplayNote("Wayland", "WAYLAND_DISPLAY", wayland); !note.empty())
      notes.push_back(note);
    if (wayland != DisplayState::Answers) return false;
  }
  // Missing glyphs are drawn as boxes while the rest stays legible, and a box that is partly
  // legible still tells the user that something went wrong, which the text on standard error
  // (unseen when the editor started the program) does not. Only a box in which nothing at all
  // could be read is not shown.
  switch (x.fonts) {
    case FontCoverage::All:
      break;
    case FontCoverage::Part:
      notes.push_back("the fonts have no glyphs for some characters, shown without them");
      break;
    case FontCoverage::None:
      notes.push_back("the fonts cannot draw the text");
      return false;
    case FontCoverage::Unknown:
      // Not asked at all when the X library never came back.
      if (x.display == DisplayState::Silent) break;
      notes.push_back("the font check did not end within " +
                      std::to_string(kFontCheckLimitMs / 1000) + " s");
      break;
  }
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
  bool anyInstalled = false;
  for (const auto& d : dialogs) {
    const std::string path = FindInPath(d.program);
    if (path.empty()) continue;
    anyInstalled = true;
    const DialogRun run = RunDialog(d.program, path, d.args, onX);
    notes.push_back(run.note);
    if (run.shown) return true;
  }
  if (!anyInstalled) notes.push_back("no dialog program (zenity, kdialog) is installed");
  return false;
}

}  // namespace

ErrorBoxResult ShowErrorBox(std::u16string_view title, std::u16string_view text) {
  std::vector<std::string> notes;
  ErrorBoxResult result;
  result.shown = ShowDialog(title, text, notes);
  if (!result.shown) {
    std::string out = Utf16ToUtf8(title) + "\n" + WithLfLineEnds(Utf16ToUtf8(text));
    if (out.back() != '\n') out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    notes.push_back("the text went to standard error");
  }
  std::string account;
  for (const auto& note : notes) account += (account.empty() ? "" : "; ") + note;
  result.account = Utf8ToUtf16(account);
  return result;
}
