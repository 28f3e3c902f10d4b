// SPDX-License-Identifier: MIT
#include "support/TraceLines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

// A matching line keeps only the text after its stamp. A line that does not match fails the test
// through EXPECT_TRUE and, since m is then empty, is kept whole.
std::vector<std::string> TraceTextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d (.*)$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
    lines.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return lines;
}

std::vector<std::string> TraceLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return TraceTextLines(all.str());
}

// Checks each 4-character window of secret. With "x1234y" and port 12345, the window "1234"
// matches; a secret shorter than 4 characters always gives false.
bool PortShowsAPieceOf(uint16_t port, const std::string& secret) {
  const std::string text = std::to_string(port);
  for (size_t i = 0; i + 4 <= secret.size(); ++i)
    if (text.find(secret.substr(i, 4)) != std::string::npos) return true;
  return false;
}
