// The process command line as one UTF-16 string, and its splitting into arguments.
#pragma once

#include <string>
#include <string_view>

// Rebuilds the single command line Linux does not have from argv: each argument decoded from
// UTF-8, an empty argument written as "", an argument holding a character of code 1 to 32
// wrapped in double quotes, arguments separated by one blank.
std::u16string BuildCommandLine(int argc, const char* const* argv);

// Argument `index` of the command line (0 is the program). Before each argument, characters of
// code 1 to 32 and pairs of adjacent double quotes are skipped; an argument is a run of
// characters above 32 in which a double quote opens a stretch, up to the next quote or the end,
// where blanks belong to the argument. Quotes are dropped; there is no escape character.
// An index beyond the last argument gives the empty string.
std::u16string ParamStr(std::u16string_view commandLine, int index);
// Number of arguments after the program.
int ParamCount(std::u16string_view commandLine);
