// SPDX-License-Identifier: MIT
// Display, font and window checks in forked children over Xlib and fontconfig (both loaded at
// run time), and the Wayland wire protocol.
#include "desktop/DisplayProbe.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/SysUtils.h"
#include "platform/DynLib.h"
#include "platform/LocalSocket.h"
#include "platform/System.h"

namespace {

// How often the window watch looks at the display's window tree.
constexpr int kWindowPollMs = 100;
// Frames of a reparenting window manager put the dialog's window one or two levels below the
// root.
constexpr int kWindowTreeDepth = 3;
// Wrapper scripts and launchers may stand between the dialog program and its window's process.
constexpr int kAncestorDepth = 8;

// The part of Xlib the checks use, bound at run time: the program must start, and fall back to
// standard error, on a machine without X.
struct X11 {
  using Window = unsigned long;
  using Atom = unsigned long;
  // Laid out as Xlib's XWindowAttributes; only map_state is read.
  struct WindowAttributes {
    int x, y, width, height, border_width, depth;
    void* visual;
    Window root;
    int c_class, bit_gravity, win_gravity, backing_store;
    unsigned long backing_planes, backing_pixel;
    int save_under;
    unsigned long colormap;
    int map_installed, map_state;
    long all_event_masks, your_event_mask, do_not_propagate_mask;
    int override_redirect;
    void* screen;
  };
  static constexpr int IsUnmapped = 0;
  static constexpr Atom XA_CARDINAL = 6;

  void* (*OpenDisplay)(const char*) = nullptr;
  int (*(*SetErrorHandler)(int (*)(void*, void*)))(void*, void*) = nullptr;
  int (*(*SetIOErrorHandler)(int (*)(void*)))(void*) = nullptr;
  Atom (*InternAtom)(void*, const char*, int) = nullptr;
  Window (*DefaultRootWindow)(void*) = nullptr;
  int (*QueryTree)(void*, Window, Window*, Window*, Window**, unsigned*) = nullptr;
  int (*GetWindowAttributes)(void*, Window, WindowAttributes*) = nullptr;
  int (*GetWindowProperty)(void*, Window, Atom, long, long, int, Atom, Atom*, int*, unsigned long*,
                           unsigned long*, unsigned char**) = nullptr;
  int (*Free)(void*) = nullptr;

  // Binds the functions; false when the library or one of them is missing. In a child only: the
  // library is never unloaded, and its handlers end the process.
  bool Load() {
    int error = 0;
    DynLib::Handle lib = DynLib::Load("libX11.so.6", error);
    if (!lib) return false;
    bool bound = true;
    auto bind = [&](auto& fn, const char* name) {
      void* p = DynLib::Symbol(lib, name, error);
      bound = bound && p != nullptr;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    bind(OpenDisplay, "XOpenDisplay");
    bind(SetErrorHandler, "XSetErrorHandler");
    bind(SetIOErrorHandler, "XSetIOErrorHandler");
    bind(InternAtom, "XInternAtom");
    bind(DefaultRootWindow, "XDefaultRootWindow");
    bind(QueryTree, "XQueryTree");
    bind(GetWindowAttributes, "XGetWindowAttributes");
    bind(GetWindowProperty, "XGetWindowProperty");
    bind(Free, "XFree");
    if (!bound) return false;
    // A window that goes while it is looked at is no reason to end; the default handler would
    // call exit. A lost connection ends the child, which the parent sees as silence.
    SetErrorHandler([](void*, void*) { return 0; });
    SetIOErrorHandler([](void*) -> int { _exit(0); });
    return true;
  }
};

// fontconfig, bound at run time for the same reason as Xlib.
FontCoverage FontsCover(std::u16string_view text) {
  struct FcFontSet {
    int nfont;
    int sfont;
    void** fonts;
  };
  struct FontConfig {
    void* (*InitLoadConfigAndFonts)();
    void* (*PatternCreate)();
    void* (*ObjectSetBuild)(const char*, ...);
    FcFontSet* (*FontList)(void*, void*, void*);
    int (*PatternGetCharSet)(void*, const char*, int, void**);
    int (*CharSetHasChar)(void*, uint32_t);
  } fc{};
  int error = 0;
  DynLib::Handle lib = DynLib::Load("libfontconfig.so.1", error);
  if (!lib) return FontCoverage::None;
  bool bound = true;
  auto bind = [&](auto& fn, const char* name) {
    void* p = DynLib::Symbol(lib, name, error);
    bound = bound && p != nullptr;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  bind(fc.InitLoadConfigAndFonts, "FcInitLoadConfigAndFonts");
  bind(fc.PatternCreate, "FcPatternCreate");
  bind(fc.ObjectSetBuild, "FcObjectSetBuild");
  bind(fc.FontList, "FcFontList");
  bind(fc.PatternGetCharSet, "FcPatternGetCharSet");
  bind(fc.CharSetHasChar, "FcCharSetHasChar");
  if (!bound) return FontCoverage::None;
  // A configuration of our own, read afresh, so that what the dialog will find is what counts.
  // Nothing is freed: the child that asks ends right after the answer.
  void* config = fc.InitLoadConfigAndFonts();
  void* pattern = config ? fc.PatternCreate() : nullptr;
  void* objects = pattern ? fc.ObjectSetBuild("charset", static_cast<char*>(nullptr)) : nullptr;
  FcFontSet* fonts = objects ? fc.FontList(config, pattern, objects) : nullptr;
  std::vector<void*> charsets;
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    void* charset = nullptr;
    if (fc.PatternGetCharSet(fonts->fonts[i], "charset", 0, &charset) == 0 && charset)
      charsets.push_back(charset);
  }
  if (charsets.empty()) return FontCoverage::None;
  bool all = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t cp = ReadCodePoint(text, i);
    if (cp <= 0x20 || cp == 0x7F || cp == 0x3000) continue;
    bool found = false;
    for (void* charset : charsets) {
      if (fc.CharSetHasChar(charset, static_cast<uint32_t>(cp))) {
        found = true;
        break;
      }
    }
    if (found) continue;
    // Without its ASCII part (the class name, the file name, most system texts) nothing of the
    // box could be read.
    if (cp < 0x80) return FontCoverage::None;
    all = false;
  }
  return all ? FontCoverage::All : FontCoverage::Part;
}

bool IsOrDescendsFrom(ProcessId pid, ProcessId ancestor) {
  for (int i = 0; pid > 1 && i < kAncestorDepth; ++i) {
    if (pid == ancestor) return true;
    pid = ParentOf(pid);
  }
  return false;
}

bool HasMappedWindowOf(X11& x, void* dpy, X11::Window w, X11::Atom pidAtom, ProcessId pid,
                       int depth) {
  X11::WindowAttributes attrs{};
  if (depth > 0 && x.GetWindowAttributes(dpy, w, &attrs) != 0 &&
      attrs.map_state != X11::IsUnmapped) {
    X11::Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (x.GetWindowProperty(dpy, w, pidAtom, 0, 1, 0, X11::XA_CARDINAL, &type, &format, &count,
                            &after, &data) == 0 &&
        data) {
      // Format 32 comes as an array of long, whatever long's size.
      const long owner = format == 32 && count == 1 ? *reinterpret_cast<long*>(data) : 0;
      x.Free(data);
      if (owner > 0 && IsOrDescendsFrom(static_cast<ProcessId>(owner), pid)) return true;
    }
  }
  if (depth >= kWindowTreeDepth) return false;
  X11::Window root = 0, parent = 0;
  X11::Window* children = nullptr;
  unsigned count = 0;
  if (x.QueryTree(dpy, w, &root, &parent, &children, &count) == 0) return false;
  bool found = false;
  for (unsigned i = 0; !found && i < count; ++i)
    found = HasMappedWindowOf(x, dpy, children[i], pidAtom, pid, depth + 1);
  if (children) x.Free(children);
  return found;
}

}  // namespace

X11Check CheckX11DisplayAndFonts(std::u16string_view text) {
  const char* name = std::getenv("DISPLAY");
  const std::string display = name ? name : "";
  // The child's answers: first the display ('a' answers, 'r' refuses, 'n' not set), then the
  // fonts ('A', 'P', 'N' as in FontCoverage).
  ByteChild child([&](int out) {
    if (display.empty()) {
      WriteByte(out, 'n');
    } else {
      X11 x;
      WriteByte(out, x.Load() && x.OpenDisplay(display.c_str()) ? 'a' : 'r');
    }
    const FontCoverage fonts = FontsCover(text);
    WriteByte(out, fonts == FontCoverage::All ? 'A' : fonts == FontCoverage::Part ? 'P' : 'N');
  });
  X11Check check;
  check.display = display.empty() ? DisplayState::NotSet : DisplayState::Refuses;
  if (!child.ok()) return check;
  const int d = child.ReadByte(MonotonicMs() + kDisplayAnswerLimitMs);
  if (d == 'a') check.display = DisplayState::Answers;
  if (d == -1 || d == -2) {
    // Stuck in the X library, or ended in it: the fonts are not asked for separately, since the
    // dialog could not be shown on this display anyway.
    if (d == -1 && !display.empty()) check.display = DisplayState::Silent;
    return check;
  }
  const int f = child.ReadByte(MonotonicMs() + kFontCheckLimitMs);
  check.fonts = f == 'A'   ? FontCoverage::All
                : f == 'P' ? FontCoverage::Part
                : f == 'N' ? FontCoverage::None
                           : FontCoverage::Unknown;
  return check;
}

DisplayState CheckWaylandDisplay() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return DisplayState::NotSet;
  std::string path = name;
  if (path[0] != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return DisplayState::Refuses;
    path = std::string(runtime) + "/" + path;
  }
  // wl_display.sync (object 1, opcode 0, 12 bytes) with a new callback object 2: a live
  // compositor answers with the callback's done event. Host byte order, as the protocol wants.
  const uint32_t sync[3] = {1, (12u << 16) | 0u, 2};
  std::string request(sizeof sync, '\0');
  std::memcpy(request.data(), sync, sizeof sync);
  switch (AskLocalSocket(path, request, kDisplayAnswerLimitMs)) {
    case LocalAnswer::Answered:
      return DisplayState::Answers;
    case LocalAnswer::Silent:
      return DisplayState::Silent;
    case LocalAnswer::Refused:
      break;
  }
  return DisplayState::Refuses;
}

WindowWatch::WindowWatch(ProcessId pid) {
  const char* name = std::getenv("DISPLAY");
  const std::string display = name ? name : "";
  if (pid <= 0 || display.empty()) return;
  child_ = std::make_unique<ByteChild>([&](int out) {
    X11 x;
    void* dpy = x.Load() ? x.OpenDisplay(display.c_str()) : nullptr;
    if (!dpy) return;
    const X11::Atom pidAtom = x.InternAtom(dpy, "_NET_WM_PID", 0);
    const X11::Window root = x.DefaultRootWindow(dpy);
    for (;;) {
      if (HasMappedWindowOf(x, dpy, root, pidAtom, pid, 0)) {
        WriteByte(out, 'm');
        return;
      }
      Sleep(kWindowPollMs);
    }
  });
}

bool WindowWatch::SeenWithin(int ms) {
  if (seen_) return true;
  if (!Started() || ended_) {
    // Nothing to watch with: the time passes all the same, so that the caller's bound holds.
    Sleep(static_cast<uint32_t>(ms));
    return false;
  }
  const int c = child_->ReadByte(MonotonicMs() + ms);
  if (c == 'm') {
    seen_ = true;
  } else if (c != -1) {
    // The watch ended without a window (the display went away): nothing more will come.
    ended_ = true;
  }
  return seen_;
}
