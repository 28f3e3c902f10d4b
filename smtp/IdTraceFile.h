// SPDX-License-Identifier: MIT
// The transcript's file: time-stamped lines appended without ever waiting, each scrubbed of the
// secrets it was told before it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "smtp/IdTraceRedactor.h"

// Time-stamped lines appended to a file. Every failure to write is ignored, and a write never
// waits: a trace must never change what the program does, nor hold it up.
class TIdTraceFile {
 public:
  // Opens (creates) the file for appending; null when it cannot be opened. In a directory
  // that everyone may write to, a symbolic link that somebody else planted there is refused.
  static std::unique_ptr<TIdTraceFile> Open(const std::u16string& AFileName);
  // Reports the lines that were dropped, when it can.
  ~TIdTraceFile();
  TIdTraceFile(const TIdTraceFile&) = delete;
  TIdTraceFile& operator=(const TIdTraceFile&) = delete;

  // Secrets that no line of this file may show (see TIdTraceRedactor).
  void AddSecret(std::u16string_view ASecret) noexcept;
  void AddPayload(std::u16string_view APayload) noexcept;
  void AddAccount(std::u16string_view AUsername, std::u16string_view APassword) noexcept;

  // One line: local time with milliseconds and zone offset, a blank, then the text, scrubbed of
  // the secrets, cut to AMaxChars and with control characters shown as "\xNN" so that nothing
  // in it can act on a terminal or forge a line. A line the file cannot take at once (a FIFO
  // nobody reads, a full disk) is dropped and counted.
  void WriteLine(std::u16string_view AText, size_t AMaxChars = SIZE_MAX) noexcept;
  // Lines dropped so far.
  int64_t Dropped() const { return FDropped; }

 private:
  explicit TIdTraceFile(int fd) : FHandle(fd) {}
  int FHandle;
  TIdTraceRedactor FRedactor;
  int64_t FDropped = 0;
  // A line was written only in part: the next one starts on a line of its own.
  bool FLineOpen = false;
};
