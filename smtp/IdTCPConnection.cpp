// SPDX-License-Identifier: MIT
// Command channel: commands, replies, handler attachment and disconnect.
#include "smtp/IdTCPConnection.h"

#include <algorithm>

#include "smtp/IdReplyRFC.h"
#include "transport/IdIOHandlerSocket.h"

namespace {

// Format fills the two %d slots with IdMaxReplyLines and then IdMaxReplyChars, in that order.
const char16_t kReplyTooLong[] = u"リプライが長すぎます (上限 %d 行、%d 文字)。";
const char16_t RSInterceptIsDifferent[] =
    u"IOHandler には別のインターセプトがすでに割り当てられています";

// Empty lines between the lines of a reply are skipped and never end it. Each one arrives in
// time, so the read limit does not stop a server that sends nothing else; past this many in a
// row the reply is given up (EIdReadLnWaitMaxAttemptsExceeded), like one that grows too long.
constexpr int32_t kReplyLineAttempts = 1024 * 1024;

}  // namespace

TIdTCPConnection::TIdTCPConnection(TComponent* owner) : TIdComponent(owner) {}

// Nothing here raises: Close is caught, and SetIOHandler raises only for a new handler.
// NOLINTNEXTLINE(bugprone-exception-escape)
TIdTCPConnection::~TIdTCPConnection() {
  // Close runs before SetIOHandler(nullptr), which destroys a managed handler. BeforeDestruction
  // runs whether or not a handler was attached.
  if (FIOHandler != nullptr) {
    try {
      FIOHandler->Close();
    } catch (...) {
      // Nothing can be reported from a destructor; the handler is detached all the same.
    }
    SetIOHandler(nullptr);
  }
  BeforeDestruction();
}

void TIdTCPConnection::InitComponent() {
  TIdComponent::InitComponent();
  // The reply class is fixed here once, and both the greeting and the last result are made from
  // it. A subclass's GetReplyClass must therefore answer correctly while InitComponent runs.
  FReplyClass = &GetReplyClass();
  FGreeting = FReplyClass->Create();
  FLastCmdResult = FReplyClass->Create();
}

const TIdReplyClass& TIdTCPConnection::GetReplyClass() { return TIdReplyRFC::Class(); }

int16_t TIdTCPConnection::SendCmd(const std::u16string& AOut, int16_t AResponse,
                                  IIdTextEncoding AEncoding) {
  // A negative AResponse becomes an empty list, which CheckResponse treats as accepting any code.
  return SendCmd(AOut, AResponse < 0 ? TIdReplyCodes{} : TIdReplyCodes{AResponse},
                 std::move(AEncoding));
}

int16_t TIdTCPConnection::SendCmd(const std::u16string& AOut, const TIdReplyCodes& AResponse,
                                  IIdTextEncoding AEncoding) {
  // The order matters. PrepareCmd may rewrite the line, so the line-break check runs on the final
  // text, and it raises before WriteLn so nothing of a bad command reaches the wire.
  CheckConnected();
  std::u16string out = AOut;
  PrepareCmd(out);
  CheckCommandLine(out);
  FIOHandler->WriteLn(out, AEncoding);
  return GetResponse(AResponse, std::move(AEncoding));
}

void TIdTCPConnection::CheckCommandLine(std::u16string_view ALine) {
  // Either a CR or an LF alone is enough to refuse the line.
  if (ALine.find_first_of(u"\r\n") != std::u16string_view::npos)
    throw EIdCommandLineBreak(RSCommandLineBreak);
}

void TIdTCPConnection::AnnounceSecret(std::u16string_view ASecret) noexcept {
  // An intercept that is not a secret sink, or no intercept at all, makes this do nothing, since
  // dynamic_cast of a null pointer yields null.
  if (auto* sink = dynamic_cast<IIdSecretSink*>(FIntercept)) sink->AddSecret(ASecret);
}

void TIdTCPConnection::AnnouncePayload(std::u16string_view APayload) noexcept {
  if (auto* sink = dynamic_cast<IIdSecretSink*>(FIntercept)) sink->AddPayload(APayload);
}

int16_t TIdTCPConnection::GetResponse(int16_t AAllowedResponse, IIdTextEncoding AEncoding) {
  return GetResponse(AAllowedResponse < 0 ? TIdReplyCodes{} : TIdReplyCodes{AAllowedResponse},
                     std::move(AEncoding));
}

int16_t TIdTCPConnection::GetResponse(const TIdReplyCodes& AAllowedResponses,
                                      IIdTextEncoding AEncoding) {
  // The whole reply is read before its code is checked, so a refused command leaves the complete
  // reply in LastCmdResult for the raised exception.
  GetInternalResponse(std::move(AEncoding));
  return CheckResponse(static_cast<int16_t>(FLastCmdResult->NumericCode()), AAllowedResponses);
}

void TIdTCPConnection::GetInternalResponse(IIdTextEncoding AEncoding) {
  CheckConnected();
  // Lines collect in a local list and reach FLastCmdResult only once the reply is complete, which
  // is why a failure midway keeps the previous reply.
  TStrings lines;
  size_t chars = 0;
  for (;;) {
    std::u16string line = FIOHandler->ReadLnWait(kReplyLineAttempts, AEncoding);
    chars += line.size();
    // The end marker is judged before the ceiling test, but the ceiling still wins. A last line
    // that makes it 10001 lines, or pushes the total past 1048576 characters, raises instead of
    // ending the reply.
    const bool last = FReplyClass->IsEndMarker(line);
    lines.Add(line);
    if (lines.Count() > IdMaxReplyLines || chars > IdMaxReplyChars) {
      throw EIdReplyTooLong(Format(kReplyTooLong, {IdMaxReplyLines, IdMaxReplyChars}));
    }
    if (last) break;
  }
  FLastCmdResult->SetFormattedReply(lines);
}

int16_t TIdTCPConnection::CheckResponse(int16_t AResponse, const TIdReplyCodes& AAllowedResponses) {
  // An empty list accepts any code here, unlike IsReplyCodeIn. For example, {250} with a 550 reply
  // raises, while {} with 550 returns 550.
  if (!AAllowedResponses.empty() && !IsReplyCodeIn(AResponse, AAllowedResponses)) {
    RaiseExceptionForLastCmdResult();
  }
  return AResponse;
}

std::u16string TIdTCPConnection::CheckResponse(const std::u16string& AResponse,
                                               const std::u16string& AAllowedResponse) {
  // SameText ignores letter case, so "ok" matches "OK", and an empty allowed text accepts
  // anything.
  if (!AAllowedResponse.empty() && !SameText(AResponse, AAllowedResponse)) {
    RaiseExceptionForLastCmdResult();
  }
  return AResponse;
}

std::u16string TIdTCPConnection::GetResponse(const std::u16string& AAllowedResponse,
                                             IIdTextEncoding AEncoding) {
  GetInternalResponse(std::move(AEncoding));
  return CheckResponse(FLastCmdResult->Code(), AAllowedResponse);
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult() { FLastCmdResult->RaiseReplyError(); }

void TIdTCPConnection::CheckConnected() {
  if (FIOHandler == nullptr) throw EIdNotConnected(RSNotConnected);
}

// This needs both an attached handler and that handler's own report, whereas CheckConnected tests
// only the first.
bool TIdTCPConnection::Connected() { return FIOHandler != nullptr && FIOHandler->Connected(); }

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
  // Telling the peer is best effort: its failure is swallowed so that the close below still runs.
  if (ANotifyPeer) {
    try {
      if (Connected()) DisconnectNotifyPeer();
    } catch (...) {
      // The peer may be gone already; closing below is what matters.
    }
  }
  // The status events and OnDisconnected fire only for a handler that reports itself opened, in
  // the order hsDisconnecting, Close, OnDisconnected, hsDisconnected.
  if (FIOHandler != nullptr && FIOHandler->Opened()) {
    DoStatus(hsDisconnecting);
    FIOHandler->Close();
    DoOnDisconnected();
    DoStatus(hsDisconnected);
  }
}

void TIdTCPConnection::DoOnDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::PrepareCmd(std::u16string&) {}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
  if (FIOHandler != nullptr) {
    FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  } else if (ARaiseExceptionIfDisconnected) {
    throw EIdNotConnected(RSNotConnected);
  }
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AValue) {
  // Setting the same handler again returns early, so a managed handler is not destroyed by being
  // set twice.
  if (AValue == FIOHandler) return;
  // The intercept conflict is checked before anything changes, so a refused handler leaves the old
  // one attached.
  if (AValue != nullptr && FIntercept != nullptr && AValue->Intercept() != nullptr &&
      AValue->Intercept() != FIntercept)
    throw EIdException(RSInterceptIsDifferent);
  TIdIOHandler* old = FIOHandler;
  // A managed handler is destroyed, through FOwnedIOHandler when owned or by Free when this
  // connection is its owner. old is then cleared so the steps below never touch the destroyed
  // object.
  if (FManagedIOHandler) {
    FManagedIOHandler = false;
    ForgetIOHandler();
    if (FOwnedIOHandler) {
      FOwnedIOHandler.reset();
    } else if (old != nullptr && old->Owner() == this) {
      old->Free();
    }
    old = nullptr;
  }
  FSocket = nullptr;
  if (old != nullptr) {
    // An unmanaged old handler survives, and only its links to this connection are undone.
    if (old->WorkTarget() == this) old->SetWorkTarget(nullptr);
    RemoveFreeNotification(old);
  }
  // The new handler is watched, reports its work to this connection and receives the connection's
  // intercept. FSocket stays null when the handler is not socket-based.
  if (AValue != nullptr) {
    FreeNotification(AValue);
    AValue->SetWorkTarget(this);
    if (FIntercept != nullptr) AValue->SetIntercept(FIntercept);
    FSocket = dynamic_cast<TIdIOHandlerSocket*>(AValue);
  }
  // FIOHandler changes last, after the old handler has been fully detached.
  FIOHandler = AValue;
}

void TIdTCPConnection::SetManagedIOHandler(std::unique_ptr<TIdIOHandler> AValue) {
  TIdIOHandler* handler = AValue.get();
  // SetIOHandler runs before ownership is taken, so a previous managed handler is destroyed first.
  // If it raises, AValue still owns and frees the new handler. A null AValue leaves the connection
  // unmanaged.
  SetIOHandler(handler);
  FOwnedIOHandler = std::move(AValue);
  FManagedIOHandler = handler != nullptr;
}

void TIdTCPConnection::ForgetIOHandler() {
  // This drops the watch and the pointers without destroying anything; the caller deals with the
  // object itself.
  if (FIOHandler != nullptr) RemoveFreeNotification(FIOHandler);
  FIOHandler = nullptr;
  FSocket = nullptr;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
  if (AValue == FIntercept) return;
  // The watch moves from the old intercept to the new one, and an attached handler gets the new
  // value, null included.
  if (FIntercept != nullptr) RemoveFreeNotification(FIntercept);
  FIntercept = AValue;
  if (FIntercept != nullptr) FreeNotification(FIntercept);
  if (FIOHandler != nullptr) FIOHandler->SetIntercept(AValue);
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
  TIdComponent::Notification(AComponent, AOperation);
  // A destroyed intercept or handler is forgotten here, so later calls never use a pointer to a
  // freed object.
  if (AOperation == TOperation::opRemove && AComponent != nullptr && AComponent == FIntercept)
    FIntercept = nullptr;
  if (AOperation == TOperation::opRemove && AComponent != nullptr && AComponent == FIOHandler) {
    FIOHandler = nullptr;
    FSocket = nullptr;
    FManagedIOHandler = false;
    // Destroyed by someone else: the pointer is no longer ours to delete.
    if (FOwnedIOHandler.get() == AComponent) (void)FOwnedIOHandler.release();
  }
}
