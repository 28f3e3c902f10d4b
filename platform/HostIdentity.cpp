// SPDX-License-Identifier: MIT
// The machine's own name.
#include "platform/HostIdentity.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

// Without a dot, find returns npos and substr keeps the whole name.
std::string ComputerName(size_t maxChars) {
  utsname info{};
  if (uname(&info) != 0) return {};
  std::string name(info.nodename);
  name = name.substr(0, name.find('.'));
  // The +1 counts the terminator: with maxChars 16, a name of up to 15 characters passes.
  if (name.empty() || name.size() + 1 > maxChars) return {};
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}
