// SPDX-License-Identifier: MIT
// One kept report as it is stored: a short text header (format version, the first attempt's
// time and Message-ID, the record of attempts) and the report's lines as UTF-16 LE, each followed
// by LF. The parser takes exactly what the writer writes and nothing else, so that a damaged item
// is told apart from a good one instead of going out changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct TOutboxItem {
  // Unix time in ms of the first attempt; the mail's Date on every later attempt.
  int64_t FirstAttemptMs = 0;
  // Attempts after the first one kept the report, and when the last of them was (0: none).
  int32_t Attempts = 0;
  int64_t LastAttemptMs = 0;
  // How the last attempt failed: its class ("may pass" failures only) and message, one line.
  std::u16string LastFailureClass;
  std::u16string LastFailure;
  // The report's lines, each followed by LF (no line holds a CR or LF of its own).
  std::u16string ReportText;
  // The mail's Message-ID, fixed at the first attempt ("<...@...>"); empty for an item kept
  // before reports had one, which gets one at its next attempt.
  std::u16string MessageId;

  bool operator==(const TOutboxItem&) const = default;
};

// The format version the bytes announce in their first line ("DaVozavev-outbox N"); 0 when they
// announce none. Versions above kOutboxItemVersion come from a newer program.
inline constexpr int64_t kOutboxItemVersion = 2;
int64_t OutboxItemVersion(std::string_view bytes);

// The item's bytes. Control characters in the failure fields become blanks and text that is not
// well-formed UTF-16 there becomes U+FFFD: they are one line of text each.
std::string SerializeOutboxItem(const TOutboxItem& item);
// Parses bytes written by SerializeOutboxItem, or by the format before it (no Message-ID); false
// (item unspecified) for anything else: a cut-off or padded item, another version, a field out
// of range or out of order, a Message-ID of another form, a report text that is not whole lines.
bool ParseOutboxItem(std::string_view bytes, TOutboxItem& item);
