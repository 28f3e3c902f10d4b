// SPDX-License-Identifier: MIT
// Scrubs secrets out of the lines of a transcript, so that a server that echoes one (split, cut,
// mixed with control characters, encoded) cannot make the file show it. Pure text in, text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// What a line shows in place of text it must not show.
inline constexpr std::u16string_view kTraceRedacted = u"<redacted>";

class TIdTraceRedactor {
 public:
  // A text that must never appear: from now on every piece of it of 4 or more characters
  // (all of it when it is shorter) is hidden.
  void AddSecret(std::u16string_view ASecret);
  // A text hidden only where it appears whole: a login payload that stands for no secret (the
  // user name's base64 form), whose pieces would hide the server's own texts (the "Username:"
  // challenge shares "XNlc" with the base64 form of any name that starts with "use").
  void AddPayload(std::u16string_view APayload);
  // The password and its base64 form as AUTH LOGIN sends it; the user name's form as a payload.
  void AddAccount(std::u16string_view AUsername, std::u16string_view APassword);
  bool Empty() const { return FPieces.empty() && FPayloads.empty(); }

  // The line as the file shows it: every run that holds a piece of a secret replaced by
  // "<redacted>" (control and invisible characters inside such a run do not break it), cut to
  // AMaxChars characters (never inside "<redacted>"), then control characters shown as "\xNN".
  std::u16string Redact(std::u16string_view AText, size_t AMaxChars = SIZE_MAX) const;

 private:
  // Marks (in AMarked, indexed like AText) every character of AText that belongs to a piece.
  void Mark(std::u16string_view AText, bool ASkipInvisible, std::vector<bool>& AMarked) const;
  // Pieces of each length: 4 for most secrets, fewer for a short one.
  std::unordered_set<std::u16string> FPieces;
  std::vector<size_t> FPieceLengths;
  std::vector<std::u16string> FPayloads;
};
