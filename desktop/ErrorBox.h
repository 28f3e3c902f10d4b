// SPDX-License-Identifier: MIT
// The error box, the program's only visible output: a modal dialog on the user's display when
// one can be shown there and read, else the same text on standard error.
#pragma once

#include <string>
#include <string_view>

// How the error box ended.
struct ErrorBoxResult {
  // A dialog was on screen and the user closed it; otherwise the text went to standard error.
  bool shown = false;
  // One line for a transcript: what was found and tried, up to the step at which the box
  // failed, and how it ended.
  std::u16string account;
};

// Shows text with the given title in a modal dialog (zenity, else kdialog) and waits until the
// user closes it, by its button or otherwise. The dialog is used only when a display answers
// within a few seconds and the installed fonts can draw at least the ASCII characters of title
// and text (other characters without a glyph show as boxes; a font check that gives no answer
// in time does not hold the dialog back); a dialog that puts no window on an X display within
// ten seconds is ended. Its own output is discarded. When no dialog could be shown, writes the
// title and the text to standard error instead, with LF line ends.
ErrorBoxResult ShowErrorBox(std::u16string_view title, std::u16string_view text);
