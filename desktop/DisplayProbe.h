// SPDX-License-Identifier: MIT
// Bounded questions to the desktop that the error box would appear on: whether a display answers,
// whether the installed fonts can draw a text, and whether a dialog has put its window on screen.
// Whatever may block for ever (the X library, fontconfig) runs in a child process that is killed
// at its deadline, so that no answer, or no answer in time, can hold the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ChildProcess.h"

// How long a display may take to answer a connection (the X connection setup, a Wayland round
// trip). A live local server answers in milliseconds and one behind ssh in well under a second;
// a stopped server or a dead forwarding never does.
constexpr int kDisplayAnswerLimitMs = 5000;
// How long fontconfig may take to read its configuration and list the fonts. With its cache this
// takes milliseconds; a first scan of a large font directory on a loaded machine takes seconds.
constexpr int kFontCheckLimitMs = 5000;

enum class DisplayState {
  NotSet,   // the variable is unset or empty
  Answers,  // a connection was set up
  Refuses,  // the connection failed at once (nobody listens, access refused, no X library)
  Silent,   // no answer within kDisplayAnswerLimitMs
};

enum class FontCoverage {
  All,      // every visible character has a glyph in some installed font
  Part,     // every visible ASCII character has one, some others have none
  None,     // not even the ASCII characters can be drawn (no fonts, or no fontconfig)
  Unknown,  // the check did not end within kFontCheckLimitMs
};

struct X11Check {
  DisplayState display = DisplayState::NotSet;
  FontCoverage fonts = FontCoverage::Unknown;
};

// Connects to the X server named by DISPLAY and asks fontconfig which characters of text the
// installed fonts can draw, both in one child process bounded by kDisplayAnswerLimitMs and
// kFontCheckLimitMs. The fonts are checked also when there is no X display.
X11Check CheckX11DisplayAndFonts(std::u16string_view text);

// Whether the Wayland compositor on WAYLAND_DISPLAY (a socket name under XDG_RUNTIME_DIR, or a
// full path) completes a round trip within kDisplayAnswerLimitMs.
DisplayState CheckWaylandDisplay();

// Watches the X display named by DISPLAY, from a child process, for a mapped window that belongs
// to process pid or to a process it started (by the window's _NET_WM_PID). Ending the watch
// ends the child.
class WindowWatch {
 public:
  // A pid of 0 starts no watch.
  explicit WindowWatch(ProcessId pid);
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // Whether the watching process runs; false without DISPLAY or when it could not be started.
  bool Started() const { return child_ && child_->ok(); }
  // Waits up to ms for the window; true once it has been seen.
  bool SeenWithin(int ms);

 private:
  std::unique_ptr<ByteChild> child_;
  bool seen_ = false;
  bool ended_ = false;
};
