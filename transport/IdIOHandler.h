// SPDX-License-Identifier: MIT
// Buffered connection I/O: text to bytes and back, line reading with a length limit and read
// time-outs, dot-stuffed message lines, write buffering and detection of a closed peer. The
// transport below is reached only through the abstract primitives, which the socket and TLS
// handlers supply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/LineList.h"
#include "transport/IdBuffer.h"
#include "transport/IdComponent.h"
#include "transport/IdException.h"
#include "transport/IdGlobal.h"
#include "transport/IdIntercept.h"
#include "transport/IdSessionBounds.h"

enum TIdMaxLineAction { maException = 0, maSplit = 1 };

constexpr int32_t IdMaxLineLengthDefault = 16384;
constexpr int32_t Id_IOHandler_MaxCapturedLines = -1;
constexpr int32_t GRecvBufferSizeDefault = 32768;
constexpr int32_t GSendBufferSizeDefault = 32768;
// Most bytes a connection keeps queued in the system unsent. A small queue lets the write's
// bounds see the bytes actually leave; it does not limit the bytes in flight to a fast peer.
constexpr int32_t IdUnsentBytesLimit = 128 * 1024;

class TIdIOHandler;
// Creates a handler of one class: owned by AOwner, or by the caller when AOwner is nullptr.
using TIdIOHandlerClass = TIdIOHandler* (*)(TComponent* AOwner);

class TIdIOHandler : public TIdComponent {
 public:
  explicit TIdIOHandler(TComponent* owner);
  // Closes, then frees the buffers.
  ~TIdIOHandler() override;

  // The class a client falls back on when it is given no handler. The plain socket handler
  // registers itself at start-up.
  static void SetDefaultClass(TIdIOHandlerClass AClass);
  template <class T>
  static void SetDefaultClass() {
    SetDefaultClass([](TComponent* AOwner) -> TIdIOHandler* {
      if (AOwner != nullptr) return MakeOwnedComponent<T>(AOwner);
      return MakeComponent<T>().release();
    });
  }
  // A new handler of the default class, owned by the caller / by AOwner. Raises EIdException
  // when no class has been registered.
  static std::unique_ptr<TIdIOHandler> MakeDefaultIOHandler();
  static TIdIOHandler* MakeDefaultIOHandler(TComponent* AOwner);

  // Destination ("host:port") and peer.
  virtual std::u16string GetDestination();
  virtual void SetDestination(const std::u16string& AValue);
  virtual void SetHost(const std::u16string& AValue);
  virtual void SetPort(int32_t AValue);

  // The transport primitives.
  // One raw read into the whole of VBuffer: the count, 0 at end of stream, negative for an
  // error that CheckForError can judge.
  virtual int32_t ReadDataFromSource(TIdBytes& VBuffer) = 0;
  // One raw write of ALength bytes from AOffset: the count taken, negative for an error.
  virtual int32_t WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) = 0;
  virtual bool SourceIsAvailable() = 0;
  // Returns the error number of a negative result the transport tolerates; raises otherwise.
  virtual int32_t CheckForError(int32_t ALastResult) = 0;
  // Raises the exception for the error number; never returns.
  virtual void RaiseError(int32_t AError) = 0;
  virtual void AfterAccept();
  virtual bool Connected();
  // Raises EIdConnClosedGracefully when the connection is known closed and (no unread byte
  // is left or AIgnoreBuffer) and ARaiseExceptionIfDisconnected.
  virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true,
                                  bool AIgnoreBuffer = false) = 0;
  virtual bool CheckForDataOnSource(int32_t ATimeout = 0);
  // Ends the connection; unsent bytes of a write buffer are discarded, received ones stay.
  virtual void Close();
  virtual void CloseGracefully();
  // Sends ALength bytes (negative: to the end) from AOffset, or adds them to the write buffer.
  virtual void Write(const TIdBytes& ABuffer, int32_t ALength = -1, int32_t AOffset = 0);
  // Prepares for a new connection: flags, input and write buffers reset.
  virtual void Open();
  // Waits up to AMSec ms for data; the base has no transport and says false.
  virtual bool Readable(int32_t AMSec = IdTimeoutDefault);
  virtual void Write(const std::u16string& AOut, IIdTextEncoding AByteEncoding = {});
  // The text and CR LF in one write.
  virtual void WriteLn(const std::u16string& AOut, IIdTextEncoding AByteEncoding = {});
  void WriteLn(IIdTextEncoding AByteEncoding = {});
  // WriteLn with a leading dot doubled (SMTP data lines).
  virtual void WriteLnRFC(const std::u16string& AOut = {}, IIdTextEncoding AByteEncoding = {});
  // Every line in one transport write (through a write buffer this call opens when none is
  // active); when a line fails, nothing of the list is sent.
  virtual void Write(const TStrings& AValue, bool AWriteLinesCount = false,
                     IIdTextEncoding AByteEncoding = {});
  // A 32-bit integer, in network byte order when AConvert.
  void Write(int32_t AValue, bool AConvert = true);
  // Reads exactly AByteCount bytes (negative: whatever the next read brings) into VBuffer.
  virtual void ReadBytes(TIdBytes& VBuffer, int32_t AByteCount, bool AAppend = true);
  // One line without its terminator (an LF terminator also drops a CR before it). Returns ""
  // when the wait for more bytes timed out (ReadLnTimedout is then true); raises
  // EIdReadLnMaxLineLengthExceeded for an over-long line under maException and
  // EIdConnClosedGracefully once the peer has closed.
  virtual std::u16string ReadLn(const std::u16string& ATerminator,
                                int32_t ATimeout = IdTimeoutDefault, int32_t AMaxLineLength = -1,
                                IIdTextEncoding AByteEncoding = {});
  std::u16string ReadLn(IIdTextEncoding AByteEncoding = {});
  std::u16string ReadLn(const std::u16string& ATerminator, IIdTextEncoding AByteEncoding);
  // The next line that is not blank; EIdReadTimeout on a time-out and
  // EIdReadLnWaitMaxAttemptsExceeded after AFailCount blank lines.
  virtual std::u16string ReadLnWait(int32_t AFailCount = 2147483647,
                                    IIdTextEncoding AByteEncoding = {});
  // A dot-stuffed line: VMsgEnd is true for the delimiter line; a leading ".." loses a dot.
  std::u16string ReadLnRFC(bool& VMsgEnd, IIdTextEncoding AByteEncoding = {});
  std::u16string ReadLnRFC(bool& VMsgEnd, const std::u16string& ALineTerminator,
                           const std::u16string& ADelim = u".", IIdTextEncoding AByteEncoding = {});
  // ReadLn with maSplit for this call; AWasSplit tells whether the line was cut.
  std::u16string ReadLnSplit(bool& AWasSplit, const std::u16string& ATerminator = u"\n",
                             int32_t ATimeout = IdTimeoutDefault, int32_t AMaxLineLength = -1,
                             IIdTextEncoding AByteEncoding = {});
  void WriteRFCStrings(const TStrings& AStrings, bool AWriteTerminator = true,
                       IIdTextEncoding AByteEncoding = {});

  // Write buffering: bytes collect until flushed or closed; with a threshold above 0 they
  // leave in pieces of that size as soon as enough has collected.
  virtual void WriteBufferCancel();
  virtual void WriteBufferClear();
  virtual void WriteBufferClose();
  virtual void WriteBufferFlush(int32_t AByteCount = -1);
  virtual void WriteBufferOpen(int32_t AThreshold = -1);
  bool WriteBufferingActive() const { return FWriteBuffer != nullptr; }

  // While on, the transport may hold back the partial segments of small writes and send them
  // merged into full ones (the socket handlers cork the socket; Nagle's algorithm is left as it
  // is). Meant for a run of writes that no answer interrupts, such as a message and its final
  // ".". It ends at the latest when a read has to wait for the peer, so nothing stays held
  // while an answer is awaited, and with Close.
  void SetCoalescing(bool AValue);
  bool Coalescing() const { return FCoalescing; }

  bool InputBufferIsEmpty() const { return FInputBuffer->Size() == 0; }

  // Bounds of the whole conversation, on top of the time-out of each single wait (which a peer
  // that trickles bytes never reaches). ATicks is a value of Ticks64, 0 for none: no wait of
  // the connection (connect, handshake, reads, writes) lasts beyond it, and reaching it raises
  // EIdSessionTimeout. Open and Close keep it; the owner of the conversation sets and clears it.
  void SetSessionDeadline(uint64_t ATicks) { FBounds.SetDeadline(ATicks); }
  uint64_t SessionDeadline() const { return FBounds.Deadline(); }
  // While ABytes > 0: writing gives up with EIdSessionTimeout once fewer than ABytes have been
  // sent within AMSec. Where the transport counts the bytes that reach the peer
  // (BytesDelivered), those are what count; elsewhere the bytes it took. Counting starts anew
  // with each call; 0 bytes switches it off.
  void SetSendLowSpeedLimit(int32_t ABytes, int32_t AMSec);
  // How long a wait whose own time-out is ATimeout ms (negative: none) may last within the
  // bounds: the session deadline, and while AWriting (inside a write) the write time-out and
  // the low-speed limit. The write time-out counts from the start of the write or its last
  // progress, whichever came later: a write that keeps moving, however slowly, is not cut by
  // it. ATimeout itself when nothing bounds the wait.
  int32_t BoundedWait(int32_t ATimeout, bool AWriting) const;
  // Raises EIdSessionTimeout when the session deadline, or (AWriting) the low-speed limit,
  // has been reached.
  void CheckSessionBounds(bool AWriting) const;
  [[noreturn]] void RaiseConnClosedGracefully();

  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t AValue) { FConnectTimeout = AValue; }
  int32_t ReadTimeout() const { return FReadTimeOut; }
  void SetReadTimeout(int32_t AValue) { FReadTimeOut = AValue; }
  int32_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(int32_t AValue) { FMaxLineLength = AValue; }
  TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
  void SetMaxLineAction(TIdMaxLineAction AValue) { FMaxLineAction = AValue; }
  int32_t RecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(int32_t AValue) { FRecvBufferSize = AValue; }
  int32_t SendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(int32_t AValue) { FSendBufferSize = AValue; }
  IIdTextEncoding DefStringEncoding() const { return FDefStringEncoding; }
  // No encoding stores the library default.
  void SetDefStringEncoding(IIdTextEncoding AValue);
  bool ReadLnTimedout() const { return FReadLnTimedOut; }
  bool ReadLnSplit() const { return FReadLnSplit; }
  bool ClosedGracefully() const { return FClosedGracefully; }
  bool Opened() const { return FOpened; }
  TIdBuffer* InputBuffer() const { return FInputBuffer.get(); }
  const std::u16string& Host() const { return FHost; }
  int32_t Port() const { return FPort; }
  std::u16string Destination() { return GetDestination(); }
  int32_t WriteBufferThreshold() const { return FWriteBufferThreshold; }
  // The intercept that sees the bytes of this handler (none by default). The handler watches it
  // and forgets it when it is destroyed.
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdConnectionIntercept* AValue);

 protected:
  void InitComponent() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  // One raw read into the input buffer: the count appended, 0 when the connection closed
  // without data, -1 on a time-out that is not raised.
  int32_t ReadFromSource(bool ARaiseExceptionIfDisconnected = true,
                         int32_t ATimeout = IdTimeoutDefault, bool ARaiseExceptionOnTimeout = true);
  // Readable within ATimeout ms and the session's bounds, counted from when the last of our
  // own bytes reached the peer where the transport can tell.
  bool ReadableAfterOwnBytes(int32_t ATimeout);
  // Sends now, past any write buffer; completes partial writes.
  void WriteDirect(const TIdBytes& ABuffer, int32_t ALength = -1, int32_t AOffset = 0);
  IIdTextEncoding ChooseEncoding(const IIdTextEncoding& AByteEncoding) const;
  // The longest a write (WriteDirect) may go without progress, negative for no limit. The
  // plain socket has none; a transport with its own send time-out returns it.
  virtual int32_t WriteTimeoutMs() const { return -1; }
  // How many bytes of this connection have reached the peer so far (a count that only grows),
  // -1 when the transport cannot tell. The base has no transport.
  virtual int64_t BytesDelivered() const { return -1; }
  // Looks at BytesDelivered: bytes that have reached the peer since the last look are progress
  // of the write under way and count for the low-speed limit.
  void NoteDelivery();
  // Switches the transport's coalescing on or off; the base has no transport and does nothing.
  virtual void DoSetCoalescing(bool AValue);

  // Whether stream length prefixes are 64-bit; nothing here sends length-prefixed streams.
  bool FLargeStream = false;
  bool FClosedGracefully = false;
  bool FCoalescing = false;
  int32_t FConnectTimeout = 0;
  std::u16string FDestination;
  std::u16string FHost;
  std::unique_ptr<TIdBuffer> FInputBuffer;
  // Line limit of the capture reads, which nothing here uses.
  int32_t FMaxCapturedLines = Id_IOHandler_MaxCapturedLines;
  TIdMaxLineAction FMaxLineAction = maException;
  int32_t FMaxLineLength = IdMaxLineLengthDefault;
  bool FOpened = false;
  int32_t FPort = 0;
  bool FReadLnSplit = false;
  bool FReadLnTimedOut = false;
  int32_t FReadTimeOut = IdTimeoutDefault;
  int32_t FRecvBufferSize = GRecvBufferSizeDefault;
  int32_t FSendBufferSize = GSendBufferSizeDefault;
  std::unique_ptr<TIdBuffer> FWriteBuffer;
  int32_t FWriteBufferThreshold = 0;
  IIdTextEncoding FDefStringEncoding;
  TIdConnectionIntercept* FIntercept = nullptr;
  // The session deadline, the write time-out and the low-speed limit, on the real clock.
  TIdSessionBounds FBounds{Ticks64};

 private:
  // Set while WriteDirect sends what the intercept made of its bytes.
  bool FInterceptDone = false;
};
