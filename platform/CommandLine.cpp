// Command line rebuilding and splitting.
#include "platform/CommandLine.h"

#include <cstring>

#include "platform/SysUtils.h"

namespace {

bool IsBlank(char16_t c) { return c >= 1 && c <= 32; }

// Reads the argument starting at or after pos into arg (when given) and returns the position
// after it; returns npos when no argument is left.
size_t NextParam(std::u16string_view line, size_t pos, std::u16string* arg) {
  const size_t n = line.size();
  for (;;) {
    while (pos < n && IsBlank(line[pos])) ++pos;
    if (pos + 1 < n && line[pos] == u'"' && line[pos + 1] == u'"') {
      pos += 2;
      continue;
    }
    break;
  }
  // A NUL ends the line as the terminator of a C string would.
  if (pos >= n || line[pos] == u'\0') return std::u16string_view::npos;
  if (arg) arg->clear();
  while (pos < n && line[pos] > 32) {
    if (line[pos] == u'"') {
      ++pos;
      while (pos < n && line[pos] != u'"' && line[pos] != u'\0') {
        if (arg) arg->push_back(line[pos]);
        ++pos;
      }
      if (pos < n && line[pos] == u'"') ++pos;
    } else {
      if (arg) arg->push_back(line[pos]);
      ++pos;
    }
  }
  return pos;
}

}  // namespace

std::u16string BuildCommandLine(int argc, const char* const* argv) {
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line.push_back(u' ');
    const std::u16string arg = Utf8ToUtf16(std::string_view(argv[i], std::strlen(argv[i])));
    bool quote = arg.empty();
    for (char16_t c : arg)
      if (IsBlank(c)) quote = true;
    if (quote) line.push_back(u'"');
    line += arg;
    if (quote) line.push_back(u'"');
  }
  return line;
}

std::u16string ParamStr(std::u16string_view commandLine, int index) {
  std::u16string arg;
  size_t pos = 0;
  for (int i = 0; i <= index; ++i) {
    pos = NextParam(commandLine, pos, &arg);
    if (pos == std::u16string_view::npos) return {};
  }
  return index < 0 ? std::u16string() : arg;
}

int ParamCount(std::u16string_view commandLine) {
  size_t pos = NextParam(commandLine, 0, nullptr);  // the program
  int count = 0;
  while (pos != std::u16string_view::npos) {
    pos = NextParam(commandLine, pos, nullptr);
    if (pos != std::u16string_view::npos) ++count;
  }
  return count;
}
