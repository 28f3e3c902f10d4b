// SPDX-License-Identifier: MIT
// Loading text files: the byte-order mark, the read in pieces, and the decoders of the pieces.
#include "platform/TextFileLoad.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "base/SysUtils.h"
#include "base/Utf8PieceDecoder.h"
#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "platform/MemoryAdvice.h"
#include "platform/System.h"

namespace {

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && bytes.substr(0, mark.size()) == mark;
}

EReadError TooLarge(const std::u16string* fileName, int64_t size) {
  if (fileName)
    return EReadError(Format(u"ファイル %s は大きすぎて読み込めません (%d バイト、上限 %d バイト)",
                             {ExpandFileName(*fileName), size, TStringList::MaxLoadSize}));
  return EReadError(Format(u"読み込むデータが大きすぎます (%d バイト、上限 %d バイト)",
                           {size, TStringList::MaxLoadSize}));
}

// UTF-16 in pieces: a byte left over from one piece pairs with the first of the next; an odd
// last byte of the text is dropped.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool bigEndian) : bigEndian_(bigEndian) {}
  void Decode(std::string_view bytes, std::u16string& out) {
    if (bytes.empty()) return;
    if (hasOdd_) {
      out.push_back(Unit(odd_, bytes[0]));
      bytes.remove_prefix(1);
      hasOdd_ = false;
    }
    const size_t units = bytes.size() / 2;
    const size_t at = out.size();
    out.resize(at + units);
    for (size_t i = 0; i < units; ++i) out[at + i] = Unit(bytes[2 * i], bytes[2 * i + 1]);
    if (bytes.size() % 2) {
      odd_ = bytes.back();
      hasOdd_ = true;
    }
  }

 private:
  char16_t Unit(char first, char second) const {
    const auto a = static_cast<unsigned char>(first);
    const auto b = static_cast<unsigned char>(second);
    return static_cast<char16_t>(bigEndian_ ? (a << 8) | b : (b << 8) | a);
  }
  bool bigEndian_;
  bool hasOdd_ = false;
  char odd_ = 0;
};

}  // namespace

// Reads with read until it gives 0, in pieces of LoadChunkSize, decoding each piece into the
// lines as it comes: the bytes are never whole in memory, and the text is built once, in the
// list's own buffer. sizeHint (the size the source reported) sizes that buffer up front.
void TStringList::LoadPieces(const std::function<int64_t(char*, int64_t)>& read,
                             const std::u16string* fileName, int64_t sizeHint) {
  if (sizeHint > MaxLoadSize) throw TooLarge(fileName, sizeHint);
  TStringList loaded;
  std::string chunk(static_cast<size_t>(LoadChunkSize), '\0');
  int64_t total = 0;
  const auto readChunk = [&]() -> std::string_view {
    const int64_t want = std::min(LoadChunkSize, MaxLoadSize + 1 - total);
    int64_t got = 0;
    while (got < want) {
      const int64_t n = read(chunk.data() + got, want - got);
      if (n <= 0) break;
      got += n;
    }
    total += got;
    if (total > MaxLoadSize) throw TooLarge(fileName, total);
    return std::string_view(chunk.data(), static_cast<size_t>(got));
  };

  std::string_view piece = readChunk();
  TTextEncoding encoding = TTextEncoding::teANSI;
  size_t markLength = 0;
  if (StartsWith(piece, "\xEF\xBB\xBF")) {
    encoding = TTextEncoding::teUTF8;
    markLength = 3;
  } else if (StartsWith(piece, "\xFF\xFE")) {
    encoding = TTextEncoding::teUnicode;
    markLength = 2;
  } else if (StartsWith(piece, "\xFE\xFF")) {
    encoding = TTextEncoding::teBigEndianUnicode;
    markLength = 2;
  }
  piece.remove_prefix(markLength);

  // The most characters the text can take: one per byte (half that for UTF-16), and an LF
  // after a last line that has no break. Pages never touched cost no memory.
  const auto bytes = static_cast<size_t>(std::max<int64_t>(sizeHint, total));
  const bool wide =
      encoding == TTextEncoding::teUnicode || encoding == TTextEncoding::teBigEndianUnicode;

  TUtf8PieceDecoder utf8(true);
  Utf16Decoder utf16(encoding == TTextEncoding::teBigEndianUnicode);
  std::unique_ptr<TMultiByteDecoder> ansi;
  if (encoding == TTextEncoding::teANSI) ansi = std::make_unique<TMultiByteDecoder>(GetACP());
  std::u16string text;
  // UTF-8 (marked, or the system's code page): ASCII and well-formed sequences of two and
  // three bytes, all of a report in Japanese or a Latin script, go into the lines straight from
  // the bytes; only the rest passes through the decoder: the run of bytes of sequences where
  // the lines stopped, and the byte after it. An ASCII byte is never part of a sequence, so the
  // decoder sees the same sequences as it would in the whole, and one cut off by an ASCII byte
  // is found broken there; a sequence left open at the end of a piece waits in the decoder,
  // which then takes the start of the next piece.
  const bool utf8Runs = encoding == TTextEncoding::teUTF8 || (ansi && ansi->CodePage() == 65001);
  // UTF-8 is held as it was read (what the decoder gives, as its UTF-8): the most bytes the
  // lines can take are those read, and an LF after a last line that has no break.
  const bool compact = utf8Runs && holdUtf8_;
  if (compact)
    loaded.BeginBytes(bytes + 2);
  else
    loaded.BeginText(wide ? bytes / 2 + 2 : bytes + 2);
  // The text of a large report is written from start to end right after this.
  const auto [block, blockBytes] = loaded.ReservedBlock();
  AdviseLargePages(block, blockBytes);
  const auto decodeRuns = [&](std::string_view run, auto& decoder) {
    for (size_t p = 0; p < run.size();) {
      if (!decoder.Pending()) {
        p += compact ? loaded.AppendUtf8Bytes(run.substr(p)) : loaded.AppendUtf8Text(run.substr(p));
        if (p == run.size()) break;
      }
      size_t q = p + 1;
      while (q < run.size() && static_cast<unsigned char>(run[q]) >= 0x80) ++q;
      if (q < run.size()) ++q;
      text.clear();
      decoder.Decode(run.substr(p, q - p), text);
      loaded.AppendText(text);
      text.clear();
      p = q;
    }
  };
  int64_t restBytes = 0;
  while (!piece.empty()) {
    restBytes += static_cast<int64_t>(piece.size());
    text.clear();
    switch (encoding) {
      case TTextEncoding::teUTF8:
        decodeRuns(piece, utf8);
        break;
      case TTextEncoding::teUnicode:
      case TTextEncoding::teBigEndianUnicode:
        utf16.Decode(piece, text);
        break;
      case TTextEncoding::teANSI:
        if (utf8Runs)
          decodeRuns(piece, *ansi);
        else
          ansi->Decode(piece, text);
        break;
    }
    loaded.AppendText(text);
    piece = readChunk();
  }
  text.clear();
  if (encoding == TTextEncoding::teUTF8) utf8.Finish(text);
  if (wide && restBytes == 1) throw EEncodingError(kNoMappingMessage);
  if (ansi) ansi->Finish(text);
  loaded.AppendText(text);
  loaded.EndText();

  encoding_ = encoding;
  SwapLines(loaded);
}

void TStringList::LoadFromFile(const std::u16string& fileName) {
  // The file is shared for reading only while it is read.
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromFileStream(stream);
}

void TStringList::LoadFromFileStream(TFileStream& stream) {
  const std::u16string& fileName = stream.FileName();
  const auto read = [&](char* buffer, int64_t count) { return stream.Read(buffer, count); };
  const auto changedWhileRead = [&] {
    return EReadError(
        Format(u"ファイル %s は読み込み中に変更されました。", {ExpandFileName(fileName)}));
  };
  // Where no lease keeps writers out, a report rewritten during the read would go out cut
  // short or mixed from two versions. A regular file whose size or times changed while it was
  // read (or that gave other than its size) is read once more; a second change fails the load.
  // A decoding failure may come from such a mix, so it counts only for a file that held still.
  for (int attempt = 0;; ++attempt) {
    FileIdentity before, after;
    stream.Identity(before);
    if (!before.regular) {
      LoadPieces(read, &fileName, 0);
      return;
    }
    TStringList loaded;
    loaded.holdUtf8_ = holdUtf8_;
    int64_t total = 0;
    const auto counted = [&](char* buffer, int64_t count) {
      const int64_t n = stream.Read(buffer, count);
      total += std::max<int64_t>(n, 0);
      return n;
    };
    bool failed = false;
    try {
      loaded.LoadPieces(counted, &fileName, before.size);
    } catch (const EEncodingError&) {
      stream.Identity(after);
      if (after == before) throw;
      failed = true;
    }
    if (!failed) stream.Identity(after);
    // Files of /proc and /sys say size 0 and hold text: with the identity unchanged, what
    // they gave is what they hold.
    if (!failed && after == before && (total == before.size || before.size == 0)) {
      // The writer seen at work in the first read may only be between its truncation and its
      // new text: what the second read saw must also be what the file still holds a moment on.
      if (attempt == 1) {
        Sleep(ChangeSettleMs);
        FileIdentity settled;
        stream.Identity(settled);
        if (!(settled == before)) throw changedWhileRead();
      }
      encoding_ = loaded.encoding_;
      SwapLines(loaded);
      return;
    }
    if (attempt == 1) throw changedWhileRead();
    stream.SetPosition(0);
  }
}

void TStringList::LoadFromStream(TStream& stream) {
  LoadPieces([&](char* buffer, int64_t count) { return stream.Read(buffer, count); }, nullptr,
             std::max<int64_t>(0, stream.Size() - stream.Position()));
}

void TStringList::LoadFromBytes(std::string_view bytes) {
  size_t done = 0;
  LoadPieces(
      [&](char* buffer, int64_t count) {
        const size_t n = std::min(bytes.size() - done, static_cast<size_t>(count));
        std::memcpy(buffer, bytes.data() + done, n);
        done += n;
        return static_cast<int64_t>(n);
      },
      nullptr, static_cast<int64_t>(bytes.size()));
}
