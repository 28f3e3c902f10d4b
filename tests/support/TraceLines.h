// SPDX-License-Identifier: MIT
// Reading a transcript (DAVOZAVEV_TRACE) back in the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The lines of a transcript's text without their time stamps. Every line must start with one
// (local time with milliseconds and zone offset): a line without fails the test and is kept
// whole.
std::vector<std::string> TraceTextLines(const std::string& text);
// The same for the transcript file at path.
std::vector<std::string> TraceLines(const std::string& path);
// Whether the port's number holds a piece of 4 characters of the secret. The transcript hides
// such a piece wherever it appears, port numbers included (the default password's "5830" is in
// every port from 58300 to 58309 and in 15830, 25830...), so a test that looks for a port in
// the lines takes another one.
bool PortShowsAPieceOf(uint16_t port, const std::string& secret);
