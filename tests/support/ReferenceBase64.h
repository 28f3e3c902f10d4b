// SPDX-License-Identifier: MIT
// A base64 encoder (RFC 4648, with padding, one unbroken line) written bit by bit, independent
// of the table-driven one under test, so that the tests' expected texts do not come from the
// code they check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline std::string ReferenceBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : bytes) {
    acc = (acc << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

inline std::string ReferenceBase64(const std::vector<uint8_t>& bytes) {
  return ReferenceBase64(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
