// SPDX-License-Identifier: MIT
// Reading a transcript (DAVOZAVEV_TRACE) back in the tests.
#pragma once

#include <string>
#include <vector>

// The lines of a transcript's text without their time stamps. Every line must start with one
// (local time with milliseconds and zone offset): a line without fails the test and is kept
// whole.
std::vector<std::string> TraceTextLines(const std::string& text);
// The same for the transcript file at path.
std::vector<std::string> TraceLines(const std::string& path);
