// SPDX-License-Identifier: MIT
// Process services: error texts, sleeping, the program's file and load address, signals, and
// the error box that is the program's only visible output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

// The system's text for an errno value, in the language of the user's locale where the system
// has a translation.
std::u16string SysErrorMessage(int error);

// Sleeps for at least ms milliseconds, also when signals interrupt the wait.
void Sleep(uint32_t ms);

// Full path of the running program.
std::u16string GetModuleFileName();
// The last component of a path.
std::u16string ExtractFileName(std::u16string_view path);
// address minus the load address of the module (program or shared library) that contains it;
// the address itself when it lies in no loaded module.
uintptr_t ModuleRelativeAddress(const void* address);

// The value of an environment variable; empty when it is not set.
std::u16string GetEnvironmentVariable(std::u16string_view name);

// A send to a peer that has gone must come back as an error, never end the process.
void IgnoreBrokenPipe();

// Readable name of a C++ type, for errors that carry no class name of their own.
std::u16string TypeDisplayName(const std::type_info& type);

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
// and text (other characters without a glyph show as boxes); a dialog that puts no window on an
// X display within a few seconds is ended. Its own output is
// discarded. When no dialog could be shown, writes the title and the text to standard error
// instead, with LF line ends.
ErrorBoxResult ShowErrorBox(std::u16string_view title, std::u16string_view text);
