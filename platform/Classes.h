// SPDX-License-Identifier: MIT
// The runtime containers together, for the callers that use several of them: the line list,
// the byte streams, and loading text files into a line list.
#pragma once

#include "platform/LineList.h"      // IWYU pragma: export
#include "platform/Streams.h"       // IWYU pragma: export
#include "platform/TextFileLoad.h"  // IWYU pragma: export
