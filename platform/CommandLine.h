// SPDX-License-Identifier: MIT
// The process's arguments as strings.
#pragma once

#include <string>
#include <vector>

// The arguments as the caller passed them: argument 0 is argv[0] (the program), then every
// non-empty argv element in order, each one whole, whatever characters it holds (blanks,
// quotes, backslashes). An empty element is no argument. The bytes are turned into strings with
// NativeNameToString, so a path argument opens exactly the file the caller named.
std::vector<std::u16string> ParamsFromArgv(int argc, const char* const* argv);

// Argument `index` (0 is the program); the empty string beyond the last one.
std::u16string ParamStr(const std::vector<std::u16string>& params, int index);
// Number of arguments after the program.
int ParamCount(const std::vector<std::u16string>& params);
