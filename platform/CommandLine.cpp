// SPDX-License-Identifier: MIT
// The process's arguments. Linux hands them over already split, so no command line is joined
// and split again: that would turn quotes inside an argument into separators.
#include "platform/CommandLine.h"

#include <cstring>

#include "platform/FileSystem.h"

std::vector<std::u16string> ParamsFromArgv(int argc, const char* const* argv) {
  std::vector<std::u16string> params;
  for (int i = 0; i < argc && argv[i]; ++i) {
    const size_t length = std::strlen(argv[i]);
    // The program keeps its place even when the caller gave it an empty name.
    if (i > 0 && length == 0) continue;
    params.push_back(NativeNameToString(std::string_view(argv[i], length)));
  }
  return params;
}

std::u16string ParamStr(const std::vector<std::u16string>& params, int index) {
  if (index < 0 || static_cast<size_t>(index) >= params.size()) return {};
  return params[static_cast<size_t>(index)];
}

int ParamCount(const std::vector<std::u16string>& params) {
  return params.empty() ? 0 : static_cast<int>(params.size()) - 1;
}
