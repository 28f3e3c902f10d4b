// SPDX-License-Identifier: MIT
// Run-time loading of shared libraries: the only door to the system's dynamic loader, so that
// libraries the program uses only sometimes (the TLS libraries) are found on first use and a
// missing one is a reportable failure instead of a start-up error.
#pragma once

#include <string>

namespace DynLib {

using Handle = void*;

// Error code reported for an export the library does not have; it is the code the binding's
// failure texts single out (the system's "procedure not found").
constexpr int ProcNotFound = 127;

// Loads a library by file name (a name without "/" goes through the system's library search).
// Returns null on failure and sets error to the system error number of the failure (ENOENT for a
// missing file, ENOEXEC for a file that is not a loadable library, ...).
Handle Load(const std::string& fileName, int& error);

// Address of an export, or null with error = ProcNotFound when the library lacks it (another
// code when the handle itself is unusable).
void* Symbol(Handle library, const char* name, int& error);

// Releases a handle returned by Load; a null handle is ignored.
void Unload(Handle library);

// The loader's text for the most recent failure of Load or Symbol in this thread.
std::string LastErrorText();

}  // namespace DynLib
