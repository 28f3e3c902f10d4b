// SPDX-License-Identifier: MIT
// Writing a message onto an open connection in the DATA phase: the header block, the empty
// line that ends it, and the body (base64 lines, or the text lines dot-stuffed).
//
// The SMTP client's TIdMessageClient lives above this layer; it owns a TIdMessageWriter over
// its I/O handler and delegates SendMsg/SendHeader/SendBody to it. The three operations are
// virtual here with the same contracts, and SendMsg reaches the other two only through their
// virtual slots, so a client that wants its own header or body step derives from the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/IdMessage.h"
#include "transport/IdException.h"
#include "transport/IdIOHandler.h"

inline constexpr char16_t RSMsgClientInvalidForTransferEncoding[] =
    u"ContentTransferEncoding 値のあるメッセージではメッセージ パートを使用できません。";
inline constexpr char16_t RSMsgClientEncodingText[] = u"テキストをエンコードしています";
// Writing multipart bodies (attachments, alternative texts) is not part of this library.
inline constexpr char16_t RSMsgClientMultipartUnsupported[] =
    u"メッセージ パートのあるメッセージの送信はサポートされていません。";
inline constexpr char16_t RSMsgClientQuotedPrintableUnsupported[] =
    u"quoted-printable の本文の送信はサポートされていません。";

class TIdMessageWriter {
 public:
  // Body bytes leave in pieces of at most this size: one transport write (one TLS record
  // run) per piece instead of one per 78-byte line.
  static constexpr size_t kBodyPieceSize = 16384;

  // Writes through ioHandler. Work phases and status texts go to workTarget (the client
  // component) when one is given.
  explicit TIdMessageWriter(TIdIOHandler& ioHandler, TIdComponent* workTarget = nullptr);
  virtual ~TIdMessageWriter();

  TIdIOHandler& IOHandler() const { return FIOHandler; }

  // Header block, then (unless headersOnly) the body, inside one write work phase that ends
  // also when an exception passes. With msg.NoEncode, Headers and Body are written as they
  // stand. Connection failures propagate unchanged.
  virtual void SendMsg(TIdMessage& msg, bool headersOnly = false);
  // Generates the header block and writes it in one buffered write (nothing of it is sent
  // when the write fails part-way).
  virtual void SendHeader(TIdMessage& msg);
  // The empty line ending the header block, then the body. A base64 or quoted-printable
  // transfer encoding on a message with parts raises EIdException before anything is
  // written.
  virtual void SendBody(TIdMessage& msg);

  // The bytes SendHeader writes for headers (generated header lines, as LastGeneratedHeaders
  // holds them) in encoding, the handler's text encoding: what the header block weighs on the
  // wire, the empty line after it not included.
  static uint64_t HeaderBlockBytes(const TStrings& headers, const IIdTextEncoding& encoding);

 protected:
  // Body.Text in encoding, base64 in 76-character lines.
  void WriteBase64Body(const TStrings& body, const IIdTextEncoding& encoding);
  // Body lines in encoding, a leading "." doubled, each followed by CR LF; line breaks inside
  // an entry end physical lines that are treated the same way.
  void WriteTextBody(const TStrings& body, const IIdTextEncoding& encoding);
  // Header entries, each followed by CR LF, in one buffered write; a leading "." doubled and
  // line breaks inside an entry treated as in the body.
  void WriteHeaderLines(const TStrings& headers);

 private:
  // Adds to wire the physical lines WriteHeaderLines writes for headers, each of which goes out
  // followed by CR LF.
  static void HeaderWireLines(const TStrings& headers, TStrings& wire);
  // Body.Text in UTF-8 to emit(bytes, size) in pieces of pieceBytes (the last one shorter),
  // for a body none of whose lines holds a break of its own.
  template <class Emit>
  void WriteUtf8Pieces(const TStrings& body, TIdUTF8Encoding& utf8, size_t pieceBytes, Emit&& emit);
  // The same for a body that holds its lines as UTF-8 (TStrings::HoldsUtf8): held is its bytes,
  // each line followed by LF.
  template <class Emit>
  void WriteHeldUtf8Pieces(std::string_view held, size_t pieceBytes, Emit&& emit);
  void BeginWork();
  void EndWork();

  TIdIOHandler& FIOHandler;
  TIdComponent* FWorkTarget;
};
