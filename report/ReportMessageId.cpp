// SPDX-License-Identifier: MIT
// Message-IDs of reports.
#include "report/ReportMessageId.h"

#include <cstdint>
#include <random>

#include "platform/PrivateDir.h"

namespace {

constexpr size_t kRandomBytes = kReportMessageIdRandomBits / 8;
// A domain with no name of its own: for an account without a domain part (a build mistake),
// the id still has the form every receiver expects.
constexpr char16_t kFallbackDomain[] = u"davozavev.invalid";

bool FillRandom(uint8_t (&bytes)[kRandomBytes]) {
  if (RandomBytes(bytes, sizeof bytes)) return true;
  // Early after boot the kernel's pool may not be ready for a call that must not block; the
  // library's device serves then, from whatever it has.
  try {
    std::random_device device;
    for (size_t i = 0; i < kRandomBytes; i += 4) {
      const uint32_t word = device();
      for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool IsDomainChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'-';
}

// An account's domain as dot-atom text: labels of letters, digits and hyphens.
bool IsDomain(std::u16string_view domain) {
  if (domain.empty() || domain.front() == u'.' || domain.back() == u'.') return false;
  char16_t previous = 0;
  for (const char16_t c : domain) {
    if (c == u'.' ? previous == u'.' : !IsDomainChar(c)) return false;
    previous = c;
  }
  return true;
}

bool IsLowerHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

}  // namespace

std::u16string NewReportMessageId(std::u16string_view AAccount) {
  uint8_t bytes[kRandomBytes];
  if (!FillRandom(bytes)) return {};
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  std::u16string id = u"<";
  for (const uint8_t b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  const size_t at = AAccount.rfind(u'@');
  const std::u16string_view domain =
      at == std::u16string_view::npos ? std::u16string_view() : AAccount.substr(at + 1);
  id += u'@';
  id += IsDomain(domain) ? domain : std::u16string_view(kFallbackDomain);
  id += u'>';
  return id;
}

bool IsReportMessageId(std::u16string_view AId) {
  constexpr size_t kHexChars = kRandomBytes * 2;
  if (AId.size() < kHexChars + 4 || AId.front() != u'<' || AId.back() != u'>' ||
      AId[kHexChars + 1] != u'@')
    return false;
  for (size_t i = 1; i <= kHexChars; ++i)
    if (!IsLowerHex(AId[i])) return false;
  return IsDomain(AId.substr(kHexChars + 2, AId.size() - kHexChars - 3));
}
