// SPDX-License-Identifier: MIT
#include "smtp/IdTraceRedactor.h"

#include <algorithm>
#include <iterator>

#include "base/SysUtils.h"
#include "mail/IdCoderMIME.h"

namespace {

// Pieces of a secret this long or longer are never shown.
constexpr size_t kPieceLength = 4;

// Controls shown as \xNN: a server's reply or an exception message must not be able to move
// the cursor of whoever reads the file on a terminal, or to start a line that looks like ours.
bool IsControl(char16_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Code points a reader does not see: controls (shown as "\xNN") and every code point that
// shows nothing, or nothing of its own (format characters, Unicode's general category Cf, and
// its default-ignorable code points: joiners, direction marks and isolates, variation
// selectors, fillers, tag characters). A secret with some of them mixed in still reads as the
// secret on a terminal.
bool IsInvisible(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kInvisible[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
      {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  if (c < 0x10000 && IsControl(static_cast<char16_t>(c))) return true;
  return std::any_of(std::begin(kInvisible), std::end(kInvisible),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// The length (1 or 2 units) of the invisible code point at AText[i], 0 for a visible one.
size_t InvisibleUnitsAt(std::u16string_view AText, size_t i) {
  const char16_t c = AText[i];
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 &&
      AText[i + 1] <= 0xDFFF) {
    const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                        (static_cast<char32_t>(AText[i + 1]) - 0xDC00);
    return IsInvisible(cp) ? 2 : 0;
  }
  return IsInvisible(c) ? 1 : 0;
}

std::u16string Printable(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    if (IsControl(c)) {
      out += Format(u"\\x%.2X", {static_cast<unsigned>(c)});
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void TIdTraceRedactor::AddSecret(std::u16string_view ASecret) {
  if (ASecret.empty()) return;
  const size_t length = std::min(ASecret.size(), kPieceLength);
  for (size_t i = 0; i + length <= ASecret.size(); ++i) FPieces.emplace(ASecret.substr(i, length));
  if (std::find(FPieceLengths.begin(), FPieceLengths.end(), length) == FPieceLengths.end())
    FPieceLengths.push_back(length);
}

void TIdTraceRedactor::AddPayload(std::u16string_view APayload) {
  if (!APayload.empty() &&
      std::find(FPayloads.begin(), FPayloads.end(), APayload) == FPayloads.end())
    FPayloads.emplace_back(APayload);
}

void TIdTraceRedactor::AddAccount(std::u16string_view AUsername, std::u16string_view APassword) {
  // As the login sends them: one byte per character, one unbroken base64 line.
  if (!APassword.empty()) {
    AddSecret(APassword);
    AddSecret(TIdEncoderMIME().Encode(APassword));
  }
  if (!AUsername.empty()) AddPayload(TIdEncoderMIME().Encode(AUsername));
}

void TIdTraceRedactor::Mark(std::u16string_view AText, bool ASkipInvisible,
                            std::vector<bool>& AMarked) const {
  // The text as it reads: where each visible character stands in AText.
  std::u16string seen;
  std::vector<size_t> at;
  for (size_t i = 0; i < AText.size(); ++i) {
    if (ASkipInvisible) {
      if (const size_t skip = InvisibleUnitsAt(AText, i); skip > 0) {
        i += skip - 1;
        continue;
      }
    }
    seen.push_back(AText[i]);
    at.push_back(i);
  }
  const auto mark = [&](size_t AFrom, size_t ALength) {
    // The invisible characters between its first and last one go with the text.
    std::fill(AMarked.begin() + static_cast<std::ptrdiff_t>(at[AFrom]),
              AMarked.begin() + static_cast<std::ptrdiff_t>(at[AFrom + ALength - 1] + 1), true);
  };
  for (const std::u16string& payload : FPayloads)
    for (size_t i = seen.find(payload); i != std::u16string::npos; i = seen.find(payload, i + 1))
      mark(i, payload.size());
  std::u16string piece;
  for (const size_t length : FPieceLengths) {
    for (size_t i = 0; i + length <= seen.size(); ++i) {
      piece.assign(seen, i, length);
      if (FPieces.count(piece) != 0) mark(i, length);
    }
  }
}

std::u16string TIdTraceRedactor::Redact(std::u16string_view AText, size_t AMaxChars) const {
  // Scrubbed first, then cut: a secret across the cut would otherwise leave its first part.
  std::vector<bool> marked(AText.size(), false);
  if (!Empty()) Mark(AText, true, marked);
  // Pieces of text and "<redacted>" (an empty piece), up to the cut.
  std::vector<std::u16string_view> parts;
  size_t length = 0;
  for (size_t i = 0; i < AText.size() && length < AMaxChars;) {
    size_t end = i;
    while (end < AText.size() && marked[end] == marked[i]) ++end;
    if (marked[i]) {
      parts.emplace_back();
      length += kTraceRedacted.size();
    } else {
      const size_t take = std::min(end - i, AMaxChars - length);
      parts.push_back(AText.substr(i, take));
      length += take;
    }
    i = end;
  }
  std::u16string out;
  for (const std::u16string_view part : parts) {
    if (part.empty()) {
      out += kTraceRedacted;
      continue;
    }
    // "\xNN" must not spell a piece either (a secret may hold a backslash): the shown text is
    // scrubbed once more.
    const std::u16string shown = Printable(part);
    std::vector<bool> again(shown.size(), false);
    if (!Empty()) Mark(shown, false, again);
    for (size_t i = 0; i < shown.size(); ++i) {
      if (!again[i]) {
        out.push_back(shown[i]);
      } else if (i == 0 || !again[i - 1]) {
        out += kTraceRedacted;
      }
    }
  }
  return out;
}
