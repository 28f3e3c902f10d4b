// SPDX-License-Identifier: MIT
#include "tls/IdSSLErrorQueue.h"

#include "base/SysUtils.h"
#include "tls/IdSSLOpenSSLFunctions.h"

namespace {

// ERR_error_string_n writes at most this many bytes, terminator included, so longer texts are cut
// short.
constexpr size_t kErrorTextSize = 160;

}  // namespace

// 0 also when ERR_get_error is not bound.
unsigned long PopError() { return GIdOpenSSL.ERR_get_error ? GIdOpenSSL.ERR_get_error() : 0; }

std::u16string ErrorText(unsigned long code) {
  if (!GIdOpenSSL.ERR_error_string_n) return {};
  char buf[kErrorTextSize] = {};
  GIdOpenSSL.ERR_error_string_n(code, buf, sizeof buf);
  return Utf8ToUtf16(buf);
}

std::u16string JoinMessage(std::u16string_view message, std::u16string_view text) {
  // With no message the text stands alone, without a leading line break.
  if (message.empty()) return std::u16string(text);
  std::u16string s(message);
  s += u"\r\n";
  s += text;
  return s;
}
