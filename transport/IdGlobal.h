// Types, constants and text encodings shared by the whole mail library.
#pragma once

#include <cstdint>
#include <vector>

// A growable 0-based byte array.
using TIdBytes = std::vector<uint8_t>;

// Time-outs are signed milliseconds: -1 stands for the configured value and -2 for no limit.
constexpr int32_t IdTimeoutDefault = -1;
constexpr int32_t IdTimeoutInfinite = -2;
