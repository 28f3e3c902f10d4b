// SPDX-License-Identifier: MIT
// Buffered connection I/O over the abstract transport primitives.
#include "transport/IdIOHandler.h"

#include <algorithm>

#include "transport/IdStack.h"

namespace {

// A plain pointer, so it is set before any constructor of another unit can run.
TIdIOHandlerClass GIOHandlerClassDefault = nullptr;

// How often a wait for the peer's answer looks whether our own bytes still reach it. The read
// time-outs are seconds long; a look is one system call.
constexpr uint64_t kDeliveryLookMs = 100;

TIdIOHandlerClass DefaultClass() {
  if (GIOHandlerClassDefault == nullptr) {
    throw EIdException(u"No default I/O handler class is registered");
  }
  return GIOHandlerClassDefault;
}

}  // namespace

TIdIOHandler::TIdIOHandler(TComponent* owner) : TIdComponent(owner) {}

void TIdIOHandler::SetDefaultClass(TIdIOHandlerClass AClass) { GIOHandlerClassDefault = AClass; }

std::unique_ptr<TIdIOHandler> TIdIOHandler::MakeDefaultIOHandler() {
  return std::unique_ptr<TIdIOHandler>(DefaultClass()(nullptr));
}

TIdIOHandler* TIdIOHandler::MakeDefaultIOHandler(TComponent* AOwner) {
  if (AOwner == nullptr) {
    throw EComponentError(u"MakeDefaultIOHandler(AOwner) needs an owner");
  }
  return DefaultClass()(AOwner);
}

TIdIOHandler::~TIdIOHandler() {
  Close();
  FInputBuffer.reset();
  FWriteBuffer.reset();
}

void TIdIOHandler::InitComponent() {
  TIdComponent::InitComponent();
  FLargeStream = false;
  FClosedGracefully = false;
  FConnectTimeout = 0;
  FMaxCapturedLines = Id_IOHandler_MaxCapturedLines;
  FMaxLineAction = maException;
  FMaxLineLength = IdMaxLineLengthDefault;
  FOpened = false;
  FPort = 0;
  FReadLnSplit = false;
  FReadLnTimedOut = false;
  FReadTimeOut = IdTimeoutDefault;
  FRecvBufferSize = GRecvBufferSizeDefault;
  FSendBufferSize = GSendBufferSizeDefault;
  FWriteBufferThreshold = 0;
  FDefStringEncoding = IdTextEncoding_ASCII();
  // Every consumed input byte is read progress.
  FInputBuffer =
      std::make_unique<TIdBuffer>([this](TIdBuffer*, int32_t ABytes) { DoWork(wmRead, ABytes); });
}

std::u16string TIdIOHandler::GetDestination() { return FDestination; }
void TIdIOHandler::SetDestination(const std::u16string& AValue) { FDestination = AValue; }
void TIdIOHandler::SetHost(const std::u16string& AValue) { FHost = AValue; }
void TIdIOHandler::SetPort(int32_t AValue) { FPort = AValue; }

void TIdIOHandler::SetDefStringEncoding(IIdTextEncoding AValue) {
  FDefStringEncoding = AValue ? std::move(AValue) : IdTextEncoding_Default();
}

IIdTextEncoding TIdIOHandler::ChooseEncoding(const IIdTextEncoding& AByteEncoding) const {
  return iif(AByteEncoding, FDefStringEncoding, encASCII);
}

void TIdIOHandler::AfterAccept() {}

bool TIdIOHandler::Connected() {
  CheckForDisconnect(false, false);
  return FOpened && (!FClosedGracefully || FInputBuffer->Size() > 0);
}

bool TIdIOHandler::CheckForDataOnSource(int32_t ATimeout) {
  if (!FInputBuffer) return false;
  const int32_t before = FInputBuffer->Size();
  if (!Connected()) return false;
  // Connected may itself have read what had arrived.
  if (FInputBuffer->Size() > before) return true;
  return ReadFromSource(false, ATimeout, false) > 0;
}

void TIdIOHandler::Open() {
  FOpened = false;
  FClosedGracefully = false;
  FCoalescing = false;
  FBounds.ForgetDeliveries();  // a new connection counts afresh
  WriteBufferClear();
  FInputBuffer->Clear();
  FOpened = true;
}

void TIdIOHandler::Close() {
  if (FIntercept != nullptr) FIntercept->Disconnect();
  FOpened = false;
  FCoalescing = false;
  WriteBufferClear();
}

void TIdIOHandler::SetCoalescing(bool AValue) {
  if (AValue == FCoalescing) return;
  FCoalescing = AValue;
  DoSetCoalescing(AValue);
}

void TIdIOHandler::DoSetCoalescing(bool) {}

void TIdIOHandler::CloseGracefully() { FClosedGracefully = true; }

bool TIdIOHandler::Readable(int32_t) { return false; }

void TIdIOHandler::SetSendLowSpeedLimit(int32_t ABytes, int32_t AMSec) {
  FBounds.SetLowSpeedLimit(ABytes, AMSec);
  // Bytes that reached the peer before count for nothing.
  if (FBounds.LowSpeedLimited()) FBounds.NoteDelivered(BytesDelivered());
}

void TIdIOHandler::NoteDelivery() { FBounds.NoteDelivered(BytesDelivered()); }

int32_t TIdIOHandler::BoundedWait(int32_t ATimeout, bool AWriting) const {
  return FBounds.BoundedWait(ATimeout, AWriting, AWriting ? WriteTimeoutMs() : -1);
}

void TIdIOHandler::CheckSessionBounds(bool AWriting) const {
  switch (FBounds.Reached(AWriting)) {
    case TIdSessionBounds::TReached::Deadline:
      throw EIdSessionTimeout(RSSessionTimeout);
    case TIdSessionBounds::TReached::LowSpeed:
      throw EIdSessionTimeout(RSSendTooSlow);
    case TIdSessionBounds::TReached::None:
      break;
  }
}

void TIdIOHandler::RaiseConnClosedGracefully() {
  throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
}

bool TIdIOHandler::ReadableAfterOwnBytes(int32_t ATimeout) {
  int64_t delivered = ATimeout > 0 ? BytesDelivered() : -1;
  if (delivered < 0) return Readable(BoundedWait(ATimeout, false));
  // The peer cannot answer bytes that have not reached it. On a slow link the end of a long
  // message may still be on its way when the wait for the answer to it starts, for longer than
  // a read time-out: the time-out counts from when the last of our bytes reached the peer.
  uint64_t from = Ticks64();
  for (;;) {
    const uint64_t now = Ticks64();
    const uint64_t end = from + static_cast<uint64_t>(ATimeout);
    if (now >= end) return false;
    const auto step = static_cast<int32_t>(std::min<uint64_t>(end - now, kDeliveryLookMs));
    const int32_t wait = BoundedWait(step, false);
    if (Readable(wait)) return true;
    if (wait < step) return false;  // a bound of the session, which the caller raises for
    const int64_t deliveredNow = BytesDelivered();
    if (deliveredNow > delivered) {
      delivered = deliveredNow;
      from = Ticks64();
    }
  }
}

int32_t TIdIOHandler::ReadFromSource(bool ARaiseExceptionIfDisconnected, int32_t ATimeout,
                                     bool ARaiseExceptionOnTimeout) {
  if (ATimeout == IdTimeoutDefault) {
    ATimeout = FReadTimeOut;
    if (ATimeout == IdTimeoutDefault || ATimeout == 0) ATimeout = IdTimeoutInfinite;
  }
  // Whatever is held back must be on its way before we wait for the peer's answer to it.
  if (FCoalescing && ATimeout != 0) SetCoalescing(false);
  int32_t result = 0;
  CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  if (!SourceIsAvailable()) {
    if (ARaiseExceptionIfDisconnected) throw EIdNotConnected(RSNotConnected);
    return 0;
  }
  int32_t n;
  do {
    n = 0;
    // Each wait has its own time-out; the session's bounds cut it shorter when they come first.
    // A look without waiting (ATimeout 0, as Connected takes it) holds nobody up and is left be.
    if (ATimeout != 0) CheckSessionBounds(false);
    if (!ReadableAfterOwnBytes(ATimeout)) {
      if (ATimeout != 0) CheckSessionBounds(false);
      if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
      return -1;
    }
    if (FOpened) {
      if (SourceIsAvailable()) {
        // A fresh array per read, cut to what arrived before it joins the input buffer.
        TIdBytes buffer(static_cast<size_t>(std::max(FRecvBufferSize, 1)));
        n = ReadDataFromSource(buffer);
        if (n > 0) {
          buffer.resize(static_cast<size_t>(n));
          if (FIntercept != nullptr) FIntercept->Receive(buffer);
          FInputBuffer->Write(buffer);
        }
      } else if (ARaiseExceptionIfDisconnected) {
        throw EIdClosedSocket(RSClosedSocket);
      }
    } else if (ARaiseExceptionIfDisconnected) {
      throw EIdNotConnected(RSNotConnected);
    }
    if (n < 0) {
      const int32_t e = CheckForError(n);
      if (e == Id_WSAETIMEDOUT) {
        if (ARaiseExceptionOnTimeout) throw EIdReadTimeout(RSReadTimeout);
        return -1;
      }
      FClosedGracefully = true;
      Close();
      if (ARaiseExceptionIfDisconnected && FInputBuffer->Size() == 0) {
        RaiseError(e);
        GStack->RaiseSocketError(e);  // a RaiseError that returned
      }
      n = 0;
    }
    if (n == 0) FClosedGracefully = true;
    CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
    result = n;
  } while (n == 0 && SourceIsAvailable());
  return result;
}

std::u16string TIdIOHandler::ReadLn(IIdTextEncoding AByteEncoding) {
  return ReadLn(u"\n", IdTimeoutDefault, -1, std::move(AByteEncoding));
}

std::u16string TIdIOHandler::ReadLn(const std::u16string& ATerminator,
                                    IIdTextEncoding AByteEncoding) {
  return ReadLn(ATerminator, IdTimeoutDefault, -1, std::move(AByteEncoding));
}

std::u16string TIdIOHandler::ReadLn(const std::u16string& ATerminator, int32_t ATimeout,
                                    int32_t AMaxLineLength, IIdTextEncoding AByteEncoding) {
  const IIdTextEncoding encoding = ChooseEncoding(AByteEncoding);
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  const std::u16string terminator = ATerminator.empty() ? std::u16string(u"\n") : ATerminator;
  const TIdBytes term = ToBytes(terminator, encoding);
  const int32_t termLen = static_cast<int32_t>(term.size());
  FReadLnSplit = false;
  FReadLnTimedOut = false;
  const uint64_t startTicks = Ticks64();
  int32_t pos = -1;
  int32_t start = 0;
  do {
    const int32_t size = FInputBuffer->Size();
    if (size > 0) {
      pos = start < size ? FInputBuffer->IndexOf(term, start) : -1;
      // Later searches look only at new bytes, overlapping by what a split terminator needs.
      start = std::max(size - termLen + 1, 0);
    }
    if (AMaxLineLength > 0 && (pos > AMaxLineLength || (pos == -1 && start > AMaxLineLength))) {
      if (FMaxLineAction == maException) {
        throw EIdReadLnMaxLineLengthExceeded(RSReadLnMaxLineLengthExceeded);
      }
      FReadLnSplit = true;
      return FInputBuffer->ExtractToString(AMaxLineLength, encoding);
    }
    if (pos == -1) {
      CheckForDisconnect(true, true);
      bool timedOut = ReadFromSource(true, ATimeout, false) == -1;
      if (!timedOut && ATimeout >= 0 &&
          GetElapsedTicks(startTicks) >= static_cast<uint64_t>(ATimeout)) {
        timedOut = true;
      }
      FReadLnTimedOut = timedOut;
      if (timedOut) return {};
    }
  } while (pos < 0);
  TIdBytes line;
  FInputBuffer->ExtractToBytes(line, pos + termLen);
  if (terminator == u"\n" && pos > 0 && line[static_cast<size_t>(pos - 1)] == 0x0D) --pos;
  return BytesToString(line, 0, pos, encoding);
}

std::u16string TIdIOHandler::ReadLnWait(int32_t AFailCount, IIdTextEncoding AByteEncoding) {
  const IIdTextEncoding encoding = ChooseEncoding(AByteEncoding);
  for (int32_t attempts = 0; attempts < AFailCount; ++attempts) {
    std::u16string line = Trim(ReadLn(encoding));
    if (!line.empty()) return line;
    if (FReadLnTimedOut) throw EIdReadTimeout(RSReadTimeout);
  }
  throw EIdReadLnWaitMaxAttemptsExceeded(RSReadLnWaitMaxAttemptsExceeded);
}

std::u16string TIdIOHandler::ReadLnRFC(bool& VMsgEnd, IIdTextEncoding AByteEncoding) {
  return ReadLnRFC(VMsgEnd, u"\n", u".", std::move(AByteEncoding));
}

std::u16string TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const std::u16string& ALineTerminator,
                                       const std::u16string& ADelim,
                                       IIdTextEncoding AByteEncoding) {
  std::u16string line = ReadLn(ALineTerminator, std::move(AByteEncoding));
  if (line == ADelim) {
    VMsgEnd = true;
    return line;
  }
  if (line.size() >= 2 && line[0] == u'.' && line[1] == u'.') line.erase(0, 1);
  VMsgEnd = false;
  return line;
}

std::u16string TIdIOHandler::ReadLnSplit(bool& AWasSplit, const std::u16string& ATerminator,
                                         int32_t ATimeout, int32_t AMaxLineLength,
                                         IIdTextEncoding AByteEncoding) {
  struct Restore {
    TIdIOHandler* self;
    TIdMaxLineAction saved;
    ~Restore() { self->FMaxLineAction = saved; }
  } restore{this, FMaxLineAction};
  FMaxLineAction = maSplit;
  std::u16string line = ReadLn(ATerminator, ATimeout, AMaxLineLength, std::move(AByteEncoding));
  AWasSplit = FReadLnSplit;
  return line;
}

void TIdIOHandler::ReadBytes(TIdBytes& VBuffer, int32_t AByteCount, bool AAppend) {
  if (AByteCount > 0) {
    while (FInputBuffer->Size() < AByteCount) ReadFromSource();
    FInputBuffer->ExtractToBytes(VBuffer, AByteCount, AAppend);
  } else if (AByteCount < 0) {
    if (FInputBuffer->Size() == 0) ReadFromSource(false, IdTimeoutDefault, false);
    CheckForDisconnect(true, false);
    FInputBuffer->ExtractToBytes(VBuffer, -1, AAppend);
  }
}

void TIdIOHandler::Write(const std::u16string& AOut, IIdTextEncoding AByteEncoding) {
  if (AOut.empty()) return;
  Write(ToBytes(AOut, ChooseEncoding(AByteEncoding)));
}

void TIdIOHandler::WriteLn(const std::u16string& AOut, IIdTextEncoding AByteEncoding) {
  // The line end travels in the same write as its text.
  Write(AOut + EOL, std::move(AByteEncoding));
}

void TIdIOHandler::WriteLn(IIdTextEncoding AByteEncoding) {
  WriteLn(std::u16string(), std::move(AByteEncoding));
}

void TIdIOHandler::WriteLnRFC(const std::u16string& AOut, IIdTextEncoding AByteEncoding) {
  if (!AOut.empty() && AOut[0] == u'.') {
    WriteLn(u"." + AOut, std::move(AByteEncoding));
  } else {
    WriteLn(AOut, std::move(AByteEncoding));
  }
}

void TIdIOHandler::WriteRFCStrings(const TStrings& AStrings, bool AWriteTerminator,
                                   IIdTextEncoding AByteEncoding) {
  const IIdTextEncoding encoding = ChooseEncoding(AByteEncoding);
  for (int32_t i = 0; i < AStrings.Count(); ++i) WriteLnRFC(AStrings[i], encoding);
  if (AWriteTerminator) WriteLn(u".", encoding);
}

void TIdIOHandler::Write(const TStrings& AValue, bool AWriteLinesCount,
                         IIdTextEncoding AByteEncoding) {
  const IIdTextEncoding encoding = ChooseEncoding(AByteEncoding);
  const bool opened = !WriteBufferingActive();
  if (opened) WriteBufferOpen(-1);
  try {
    if (AWriteLinesCount) Write(static_cast<int32_t>(AValue.Count()));
    for (int32_t i = 0; i < AValue.Count(); ++i) WriteLn(AValue[i], encoding);
    if (opened) WriteBufferClose();
  } catch (...) {
    if (opened) WriteBufferCancel();
    throw;
  }
}

void TIdIOHandler::Write(int32_t AValue, bool AConvert) {
  const uint32_t v = static_cast<uint32_t>(AValue);
  TIdBytes bytes(4);
  for (int i = 0; i < 4; ++i) {
    const int shift = AConvert ? 24 - 8 * i : 8 * i;
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> shift);
  }
  Write(bytes);
}

void TIdIOHandler::Write(const TIdBytes& ABuffer, int32_t ALength, int32_t AOffset) {
  AOffset = std::clamp<int32_t>(AOffset, 0, static_cast<int32_t>(ABuffer.size()));
  const int32_t available = static_cast<int32_t>(ABuffer.size()) - AOffset;
  const int32_t n = ALength < 0 ? available : std::min(ALength, available);
  if (n <= 0) return;
  if (!FWriteBuffer) {
    WriteDirect(ABuffer, n, AOffset);
    return;
  }
  FWriteBuffer->Write(ABuffer, n, AOffset);
  const int32_t threshold = FWriteBufferThreshold;
  if (threshold > 0 && FWriteBuffer->Size() >= threshold) {
    // The full pieces leave one threshold at a time. They are taken off the queue in one step:
    // removing them one by one would move the rest of a large queue for every piece.
    const int32_t pieces = FWriteBuffer->Size() / threshold;
    TIdBytes out;
    FWriteBuffer->ExtractToBytes(out, pieces * threshold);
    int32_t i = 0;
    try {
      for (; i < pieces; ++i) WriteDirect(out, threshold, i * threshold);
    } catch (...) {
      // The pieces after the failing one never reached the transport. Unless the failure
      // closed the connection (which discards the write buffer), they wait in front of the
      // rest again, as if they had been taken off one at a time.
      const int32_t next = i + 1;
      if (FOpened && FWriteBuffer && next < pieces) {
        FWriteBuffer->Write(out, (pieces - next) * threshold, next * threshold, 0);
      }
      throw;
    }
  }
}

void TIdIOHandler::WriteDirect(const TIdBytes& ABuffer, int32_t ALength, int32_t AOffset) {
  CheckForDisconnect(true, true);
  if (FIntercept != nullptr && !FInterceptDone) {
    // The intercept sees exactly the bytes of this call and may change them; what it returns
    // is sent in their place, without passing it a second time.
    AOffset = std::clamp<int32_t>(AOffset, 0, static_cast<int32_t>(ABuffer.size()));
    const int32_t count = std::min<int32_t>(ALength < 0 ? INT32_MAX : ALength,
                                            static_cast<int32_t>(ABuffer.size()) - AOffset);
    TIdBytes bytes(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + count);
    FIntercept->Send(bytes);
    FInterceptDone = true;
    try {
      WriteDirect(bytes);
    } catch (...) {
      FInterceptDone = false;
      throw;
    }
    FInterceptDone = false;
    return;
  }
  // The write time-out counts from here, or from the write's last progress. A write that never
  // has to wait never looks at what has reached the peer; before the low-speed limit can judge,
  // it looks.
  if (FBounds.StartWrite()) NoteDelivery();
  CheckSessionBounds(true);
  AOffset = std::clamp<int32_t>(AOffset, 0, static_cast<int32_t>(ABuffer.size()));
  const int32_t available = static_cast<int32_t>(ABuffer.size()) - AOffset;
  int32_t left = ALength < 0 ? available : std::min(ALength, available);
  int32_t position = AOffset;
  while (left > 0) {
    const int32_t sent = WriteDataToTarget(ABuffer, position, left);
    if (sent < 0) {
      const int32_t e = CheckForError(sent);
      if (e != Id_WSAETIMEDOUT) {
        FClosedGracefully = true;
        Close();
      }
      RaiseError(e);
      GStack->RaiseSocketError(e);  // a RaiseError that returned
    }
    if (sent == 0) FClosedGracefully = true;
    CheckForDisconnect(true, false);
    FBounds.NoteSent(sent);
    DoWork(wmWrite, sent);
    position += sent;
    left -= sent;
  }
}

void TIdIOHandler::WriteBufferOpen(int32_t AThreshold) {
  if (FWriteBuffer) {
    FWriteBuffer->Clear();
  } else {
    FWriteBuffer = std::make_unique<TIdBuffer>(2048);
  }
  FWriteBufferThreshold = AThreshold;
}

void TIdIOHandler::WriteBufferFlush(int32_t AByteCount) {
  if (!FWriteBuffer || FWriteBuffer->Size() == 0) return;
  // Asking for more than is buffered sends what there is.
  if (AByteCount > FWriteBuffer->Size()) AByteCount = -1;
  TIdBytes bytes;
  FWriteBuffer->ExtractToBytes(bytes, AByteCount);
  WriteDirect(bytes);
}

void TIdIOHandler::WriteBufferClose() {
  try {
    WriteBufferFlush(-1);
  } catch (...) {
    FWriteBuffer.reset();
    throw;
  }
  FWriteBuffer.reset();
}

void TIdIOHandler::WriteBufferClear() {
  if (FWriteBuffer) FWriteBuffer->Clear();
}

void TIdIOHandler::WriteBufferCancel() {
  WriteBufferClear();
  WriteBufferClose();
}

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == FIntercept) return;
  if (FIntercept != nullptr) RemoveFreeNotification(FIntercept);
  FIntercept = AValue;
  if (FIntercept != nullptr) FreeNotification(FIntercept);
}

void TIdIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdComponent::Notification(AComponent, AOperation);
  if (AOperation == TOperation::opRemove && AComponent != nullptr && AComponent == FIntercept)
    FIntercept = nullptr;
}
