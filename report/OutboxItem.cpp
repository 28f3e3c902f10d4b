// SPDX-License-Identifier: MIT
// The stored form of a kept report.
#include "report/OutboxItem.h"

#include <charconv>

#include "base/SysUtils.h"
#include "report/ReportMessageId.h"

namespace {

constexpr std::string_view kMagic = "DaVozavev-outbox 2\n";
// Items kept before reports had a Message-ID: the same fields less that one.
constexpr std::string_view kMagicWithoutMessageId = "DaVozavev-outbox 1\n";
// Numbers are at most this many digits: far beyond any time or count, and well inside int64.
constexpr size_t kMaxDigits = 15;
// A failure field is one line of at most this many characters.
constexpr size_t kMaxFieldChars = 500;

std::u16string OneLine(std::u16string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size() && out.size() < kMaxFieldChars; ++i) {
    const char16_t c = s[i];
    if (c < 0x20 || c == 0x7F) {
      out += u' ';
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
               s[i + 1] <= 0xDFFF) {
      if (out.size() + 2 > kMaxFieldChars) break;
      out += c;
      out += s[++i];
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += u'\xFFFD';
    } else {
      out += c;
    }
  }
  return out;
}

void AppendNumber(std::string& out, std::string_view key, int64_t value) {
  out += key;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// Cuts "key value\n" from the front of rest; the value without its line end.
bool TakeField(std::string_view& rest, std::string_view key, std::string_view& value) {
  if (rest.size() < key.size() + 1 || rest.substr(0, key.size()) != key || rest[key.size()] != ' ')
    return false;
  rest.remove_prefix(key.size() + 1);
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos) return false;
  value = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

// Canonical decimal only ("0", or no leading zero), so that an item has one form.
bool TakeNumber(std::string_view& rest, std::string_view key, int64_t& value) {
  std::string_view text;
  if (!TakeField(rest, key, text)) return false;
  if (text.empty() || text.size() > kMaxDigits || (text.size() > 1 && text[0] == '0')) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool TakeText(std::string_view& rest, std::string_view key, std::u16string& value) {
  std::string_view text;
  if (!TakeField(rest, key, text)) return false;
  if (!TryUtf8ToUtf16Strict(text, value)) return false;
  // Only what the writer can produce.
  return OneLine(value) == value;
}

}  // namespace

int64_t OutboxItemVersion(std::string_view bytes) {
  constexpr std::string_view kPrefix = "DaVozavev-outbox ";
  if (bytes.substr(0, kPrefix.size()) != kPrefix) return 0;
  bytes.remove_prefix(kPrefix.size());
  const size_t end = bytes.find('\n');
  if (end == std::string_view::npos || end == 0 || end > kMaxDigits) return 0;
  int64_t version = 0;
  for (const char c : bytes.substr(0, end)) {
    if (c < '0' || c > '9') return 0;
    version = version * 10 + (c - '0');
  }
  return version;
}

std::string SerializeOutboxItem(const TOutboxItem& item) {
  std::string out(kMagic);
  AppendNumber(out, "first-attempt", item.FirstAttemptMs);
  out +=
      "message-id " + Utf16ToUtf8(IsReportMessageId(item.MessageId) ? item.MessageId : u"") + "\n";
  AppendNumber(out, "attempts", item.Attempts);
  AppendNumber(out, "last-attempt", item.LastAttemptMs);
  out += "last-class " + Utf16ToUtf8(OneLine(item.LastFailureClass)) + "\n";
  out += "last-failure " + Utf16ToUtf8(OneLine(item.LastFailure)) + "\n";
  AppendNumber(out, "report-bytes", static_cast<int64_t>(item.ReportText.size() * 2));
  out += '\n';
  // Byte by byte, so that the stored form is the same on every machine.
  out.reserve(out.size() + item.ReportText.size() * 2);
  for (const char16_t c : item.ReportText) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

bool ParseOutboxItem(std::string_view bytes, TOutboxItem& item) {
  std::string_view rest = bytes;
  bool hasMessageId = true;
  if (rest.substr(0, kMagic.size()) == kMagic) {
    rest.remove_prefix(kMagic.size());
  } else if (rest.substr(0, kMagicWithoutMessageId.size()) == kMagicWithoutMessageId) {
    rest.remove_prefix(kMagicWithoutMessageId.size());
    hasMessageId = false;
  } else {
    return false;
  }
  int64_t attempts = 0, reportBytes = 0;
  item.MessageId.clear();
  if (!TakeNumber(rest, "first-attempt", item.FirstAttemptMs)) return false;
  if (hasMessageId) {
    std::string_view id;
    if (!TakeField(rest, "message-id", id)) return false;
    item.MessageId = Utf8ToUtf16(id);
    if (!item.MessageId.empty() && !IsReportMessageId(item.MessageId)) return false;
  }
  if (!TakeNumber(rest, "attempts", attempts) ||
      !TakeNumber(rest, "last-attempt", item.LastAttemptMs) ||
      !TakeText(rest, "last-class", item.LastFailureClass) ||
      !TakeText(rest, "last-failure", item.LastFailure) ||
      !TakeNumber(rest, "report-bytes", reportBytes))
    return false;
  if (attempts > INT32_MAX) return false;
  item.Attempts = static_cast<int32_t>(attempts);
  if (rest.empty() || rest[0] != '\n') return false;
  rest.remove_prefix(1);
  // Exactly the announced bytes: an item cut short or with anything behind it is damaged.
  if (reportBytes % 2 != 0 || static_cast<uint64_t>(reportBytes) != rest.size()) return false;
  item.ReportText.resize(rest.size() / 2);
  for (size_t i = 0; i < item.ReportText.size(); ++i) {
    item.ReportText[i] = static_cast<char16_t>(static_cast<uint8_t>(rest[2 * i]) |
                                               (static_cast<uint8_t>(rest[2 * i + 1]) << 8));
  }
  // Whole lines, none holding a CR: the body goes out as exactly these lines.
  if (!item.ReportText.empty() && item.ReportText.back() != u'\n') return false;
  return item.ReportText.find(u'\r') == std::u16string::npos;
}
