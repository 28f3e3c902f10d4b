// SPDX-License-Identifier: MIT
// The message writer. Body text is converted and encoded in slices of lines, so a large body
// never exists a second time in memory as one text, one byte array or one list of encoded
// lines; the bytes on the wire are the same as line-by-line writing would give.
#include "mail/IdMessageWriter.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/SysUtils.h"
#include "mail/IdCoderHeader.h"
#include "mail/IdCoderMIME.h"
#include "platform/TextFileLoad.h"

namespace {

// Text is converted in slices of whole lines of about this many characters: a slice ending
// in CR LF converts to the same bytes as its lines one by one, also for stateful charsets.
constexpr size_t kTextSliceChars = 8192;

// Calls emit(stuffed, line) for each physical line of one list entry, in order. An entry may
// hold line breaks of its own (put there with Add rather than by splitting a text); CR LF, a
// lone CR and a lone LF each end a physical line, since a bare CR or LF is a line end to some
// servers and not to others. stuffed is true for a line that starts with "." and so must go out
// with the dot doubled: otherwise "\r\n.\r\n" inside one entry would end the data early and
// let the rest of it be read as commands.
template <class Emit>
void ForEachWireLine(std::u16string_view entry, Emit&& emit) {
  size_t p = 0;
  for (;;) {
    const size_t e = entry.find_first_of(u"\r\n", p);
    const std::u16string_view line = entry.substr(p, e == std::u16string_view::npos ? e : e - p);
    emit(!line.empty() && line[0] == u'.', line);
    if (e == std::u16string_view::npos) return;
    p = e + 1;
    if (entry[e] == u'\r' && p < entry.size() && entry[p] == u'\n') ++p;
  }
}

}  // namespace

TIdMessageWriter::TIdMessageWriter(TIdIOHandler& ioHandler, TIdComponent* workTarget)
    : FIOHandler(ioHandler), FWorkTarget(workTarget) {}

TIdMessageWriter::~TIdMessageWriter() = default;

void TIdMessageWriter::BeginWork() {
  if (FWorkTarget) FWorkTarget->BeginWork(wmWrite);
}

void TIdMessageWriter::EndWork() {
  if (FWorkTarget) FWorkTarget->EndWork(wmWrite);
}

void TIdMessageWriter::SendMsg(TIdMessage& msg, bool headersOnly) {
  BeginWork();
  try {
    if (msg.NoEncode) {
      WriteHeaderLines(msg.Headers());
      FIOHandler.WriteLn();
      if (!headersOnly) WriteTextBody(msg.Body(), nullptr);
    } else {
      SendHeader(msg);
      if (!headersOnly) SendBody(msg);
    }
  } catch (...) {
    EndWork();
    throw;
  }
  EndWork();
}

void TIdMessageWriter::SendHeader(TIdMessage& msg) {
  msg.GenerateHeader();
  WriteHeaderLines(msg.LastGeneratedHeaders());
}

void TIdMessageWriter::HeaderWireLines(const TStrings& headers, TStrings& wire) {
  // Generated lines never start with a dot, but entries taken over unchanged (extra or raw
  // headers) may, or may hold line breaks: they go out as the body's lines do, except that an
  // empty line made by a break inside an entry is left out, as it would end the header block.
  for (const std::u16string& entry : headers.Lines()) {
    const bool several = entry.find_first_of(u"\r\n") != std::u16string::npos;
    ForEachWireLine(entry, [&wire, several](bool stuffed, std::u16string_view line) {
      if (several && line.empty()) return;
      wire.Add(stuffed ? u"." + std::u16string(line) : std::u16string(line));
    });
  }
}

void TIdMessageWriter::WriteHeaderLines(const TStrings& headers) {
  TStringList wire;
  HeaderWireLines(headers, wire);
  FIOHandler.Write(wire);
}

uint64_t TIdMessageWriter::HeaderBlockBytes(const TStrings& headers,
                                            const IIdTextEncoding& encoding) {
  TStringList wire;
  HeaderWireLines(headers, wire);
  uint64_t bytes = 0;
  for (const std::u16string_view line : wire.LineViews())
    bytes += static_cast<uint64_t>(encoding->GetByteCount(line)) + 2;
  return bytes;
}

void TIdMessageWriter::SendBody(TIdMessage& msg) {
  // Asked again although only attachment names would use the result: the owner's hook runs
  // once for the header and once for the body.
  char16_t headerEncoding = u'B';
  std::u16string charset;
  msg.InitializeISO(headerEncoding, charset);

  BeginWork();
  try {
    const std::u16string& cteValue = msg.ContentTransferEncoding();
    const std::u16string cte = Trim(std::u16string_view(cteValue).substr(0, cteValue.find(u';')));
    const bool base64 = SameText(cte, u"base64");
    const bool hasParts = msg.MessageParts().Count() > 0;
    if (!msg.IsMsgSinglePartMime && (base64 || SameText(cte, u"quoted-printable"))) {
      if (hasParts) throw EIdException(RSMsgClientInvalidForTransferEncoding);
      if (!base64) throw EIdException(RSMsgClientQuotedPrintableUnsupported);
      FIOHandler.WriteLn();
      if (FWorkTarget) FWorkTarget->DoStatus(hsStatusText, {RSMsgClientEncodingText});
      WriteBase64Body(msg.Body(), CharsetToEncoding(msg.CharSet()));
    } else if (!hasParts) {
      FIOHandler.WriteLn();
      WriteTextBody(msg.Body(), CharsetToEncoding(msg.CharSet()));
      FIOHandler.WriteLn();
    } else {
      throw EIdException(RSMsgClientMultipartUnsupported);
    }
  } catch (...) {
    EndWork();
    throw;
  }
  EndWork();
}

void TIdMessageWriter::WriteBase64Body(const TStrings& body, const IIdTextEncoding& encoding) {
  constexpr size_t kLineBytes = TIdMessageEncoderMIME::kLineBytes;
  constexpr size_t kPieceLines = kBodyPieceSize / (TIdMessageEncoderMIME::kLineChars + 2);
  constexpr size_t kPieceBytes = kPieceLines * kLineBytes;

  TIdBytes pending;  // body bytes not yet encoded; always less than a piece between slices
  pending.reserve(kPieceBytes + 4 * kTextSliceChars);
  TIdBytes out(TIdMessageEncoderMIME::EncodedLinesSize(kPieceBytes));
  auto emit = [&](const uint8_t* data, size_t size) {
    const size_t n =
        TIdMessageEncoderMIME::EncodeLines(data, size, reinterpret_cast<char*>(out.data()));
    FIOHandler.Write(out, static_cast<int32_t>(n), 0);
  };
  // The list's held text tells its lines apart only when no line holds a break of its own.
  auto* utf8 = dynamic_cast<TIdUTF8Encoding*>(encoding.get());
  if (utf8 && body.HoldsUtf8()) {
    WriteHeldUtf8Pieces(body.HeldUtf8(), kPieceBytes, emit);
    return;
  }
  if (utf8 && !body.LinesHoldBreaks()) {
    WriteUtf8Pieces(body, *utf8, kPieceBytes, emit);
    return;
  }
  auto flushWholePieces = [&] {
    size_t pos = 0;
    while (pending.size() - pos >= kPieceBytes) {
      emit(pending.data() + pos, kPieceBytes);
      pos += kPieceBytes;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  };

  std::u16string slice;
  slice.reserve(kTextSliceChars + 256);
  auto convertSlice = [&] {
    if (slice.empty()) return;
    const TIdBytes bytes = ToBytes(slice, encoding);
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    slice.clear();
    flushWholePieces();
  };
  for (const std::u16string_view line : body.LineViews()) {
    slice += line;
    slice += u"\r\n";
    if (slice.size() >= kTextSliceChars) convertSlice();
  }
  convertSlice();
  // The rest: whole lines and the one short last line.
  for (size_t pos = 0; pos < pending.size(); pos += kPieceBytes)
    emit(pending.data() + pos, std::min(kPieceBytes, pending.size() - pos));
}

template <class Emit>
void TIdMessageWriter::WriteUtf8Pieces(const TStrings& body, TIdUTF8Encoding& utf8,
                                       size_t pieceBytes, Emit&& emit) {
  // UTF-8 has no state between characters and the list holds every line followed by LF, so
  // its text is converted in large slices straight into the array of bytes waiting to be
  // encoded, each LF written as CR LF, without walking the lines (a report of millions of
  // short lines would otherwise cost a call per line). Each slice may need 3 bytes a
  // character (an LF takes 2).
  constexpr size_t kSliceChars = 16 * kTextSliceChars;
  const size_t capacity = pieceBytes + 3 * kSliceChars;
  const std::unique_ptr<uint8_t[]> pending(new uint8_t[capacity]);
  size_t used = 0;
  // Leaves less than one piece behind, at the start of the array.
  auto flushWholePieces = [&] {
    size_t pos = 0;
    for (; used - pos >= pieceBytes; pos += pieceBytes) emit(pending.get() + pos, pieceBytes);
    if (pos > 0) {
      std::memmove(pending.get(), pending.get() + pos, used - pos);
      used -= pos;
    }
  };
  const std::u16string_view text = body.HeldText();
  const char16_t* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    size_t n = std::min(left, kSliceChars);
    // The halves of a surrogate pair apart would each become U+FFFD.
    if (n < left && p[n - 1] >= 0xD800 && p[n - 1] <= 0xDBFF) --n;
    if (used + 3 * n > capacity) flushWholePieces();
    used += static_cast<size_t>(utf8.GetBytesLFAsCRLF(
        p, static_cast<int32_t>(n), pending.get() + used, static_cast<int32_t>(capacity - used)));
    p += n;
    left -= n;
    if (used >= pieceBytes) flushWholePieces();
  }
  // The rest: whole lines and the one short last line.
  for (size_t pos = 0; pos < used; pos += pieceBytes) {
    emit(pending.get() + pos, std::min(pieceBytes, used - pos));
  }
}

template <class Emit>
void TIdMessageWriter::WriteHeldUtf8Pieces(std::string_view held, size_t pieceBytes, Emit&& emit) {
  // The bytes are already those of the body: only each LF becomes CR LF, a piece at a time.
  // A CR LF may reach one byte past a piece, which then starts the next.
  const std::unique_ptr<uint8_t[]> pending(new uint8_t[pieceBytes + 1]);
  size_t used = 0;
  const char* p = held.data();
  const char* const end = p + held.size();
  while (p < end) {
    const size_t take = std::min(pieceBytes - used, static_cast<size_t>(end - p));
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', take));
    const size_t plain = lf ? static_cast<size_t>(lf - p) : take;
    std::memcpy(pending.get() + used, p, plain);
    used += plain;
    p += plain;
    if (lf) {
      pending[used++] = '\r';
      pending[used++] = '\n';
      ++p;
      // Empty lines after it (a report of them has a line a byte) without a search each.
      while (p < end && *p == '\n' && used + 2 <= pieceBytes) {
        pending[used++] = '\r';
        pending[used++] = '\n';
        ++p;
      }
    }
    if (used >= pieceBytes) {
      emit(pending.get(), pieceBytes);
      used -= pieceBytes;
      if (used > 0) pending[0] = pending[pieceBytes];
    }
  }
  if (used > 0) emit(pending.get(), used);
}

void TIdMessageWriter::WriteTextBody(const TStrings& body, const IIdTextEncoding& encoding) {
  const IIdTextEncoding enc = encoding ? encoding : FIOHandler.DefStringEncoding();
  TIdBytes out;
  out.reserve(kBodyPieceSize + 4 * kTextSliceChars);
  std::u16string slice;
  slice.reserve(kTextSliceChars + 256);
  auto writeOut = [&](size_t count) {
    FIOHandler.Write(out, static_cast<int32_t>(count), 0);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
  };
  auto convertSlice = [&] {
    if (slice.empty()) return;
    const TIdBytes bytes = ToBytes(slice, enc);
    out.insert(out.end(), bytes.begin(), bytes.end());
    slice.clear();
    while (out.size() >= kBodyPieceSize) writeOut(kBodyPieceSize);
  };
  for (const std::u16string_view line : body.LineViews()) {
    ForEachWireLine(line, [&slice](bool stuffed, std::u16string_view physical) {
      if (stuffed) slice += u'.';
      slice += physical;
      slice += u"\r\n";
    });
    if (slice.size() >= kTextSliceChars) convertSlice();
  }
  convertSlice();
  if (!out.empty()) writeOut(out.size());
}
