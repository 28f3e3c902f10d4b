// SPDX-License-Identifier: MIT
// The machine's own name as a mail client introduces itself with it when the network stack
// cannot tell its host name.
#pragma once

#include <cstddef>
#include <string>

// The short computer name (the host name up to its first dot, upper-cased, as such names are
// shown), or empty when it needs more than maxChars characters including the terminator, or
// when the system cannot tell.
std::string ComputerName(size_t maxChars);
