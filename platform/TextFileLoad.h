// SPDX-License-Identifier: MIT
// Loading a text file (a report) into a line list: the encoding found by its byte-order mark,
// the bytes read and decoded in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/LineList.h"
#include "platform/Streams.h"

// Encodings a text file can be read in.
enum class TTextEncoding { teANSI, teUTF8, teUnicode, teBigEndianUnicode };

// String list that loads text files: byte-order-mark detection (UTF-8 EF BB BF, UTF-16 LE FF FE,
// UTF-16 BE FE FF, in this order), otherwise the system's ANSI code page.
class TStringList : public TStrings {
 public:
  // Largest byte count that loading accepts: the size is a signed 32-bit count.
  static constexpr int64_t MaxLoadSize = 0x7FFFFFFF;

  // Opens the file for reading with others denied writing, reads it to its end, releases it,
  // and replaces the lines with its text. Raises EFOpenError when it cannot be opened, EReadError
  // when it is larger than MaxLoadSize or cannot be read, EEncodingError when its text cannot
  // be decoded. On failure the list keeps its lines.
  void LoadFromFile(const std::u16string& fileName);
  // The same for a file already open, read from its start. A regular file that changes while
  // it is read (size, times, or fewer bytes than its size) is read once more, and that read is
  // taken only when the file then stays unchanged for ChangeSettleMs; if it changes again,
  // EReadError "ファイル %s は読み込み中に変更されました。" is raised. Pipes and devices are
  // read to their end.
  void LoadFromFileStream(TFileStream& stream);
  // How long a file that was seen changing must hold still after it was read again. A writer
  // that truncates the file and then writes it anew leaves a short window in which the file is
  // empty or partial and unchanging; a read in that window would otherwise be taken as whole.
  static constexpr uint32_t ChangeSettleMs = 100;
  // The same for the rest of a stream, from its position on.
  void LoadFromStream(TStream& stream);
  // Decodes bytes (with their byte-order mark) and replaces the lines with the text.
  void LoadFromBytes(std::string_view bytes);
  // Largest piece read and decoded at a time: the file's bytes are never whole in memory.
  static constexpr int64_t LoadChunkSize = 1 << 20;
  // The encoding found by the last load.
  TTextEncoding Encoding() const { return encoding_; }
  // Whether a load of UTF-8 text (marked, or in the system's code page when that is UTF-8)
  // leaves the lines held as their UTF-8 (HoldsUtf8: the bytes read, the breaks made LF), which
  // is the default; otherwise they are decoded to UTF-16 as they are read, as other encodings
  // are. The lines are the same either way; the second way is kept to compare with.
  void SetHoldUtf8(bool hold) { holdUtf8_ = hold; }
  bool HoldUtf8() const { return holdUtf8_; }

 private:
  void LoadPieces(const std::function<int64_t(char*, int64_t)>& read,
                  const std::u16string* fileName, int64_t sizeHint);

  TTextEncoding encoding_ = TTextEncoding::teANSI;
  bool holdUtf8_ = true;
};
