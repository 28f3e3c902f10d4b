// SPDX-License-Identifier: MIT
// The command channel under the SMTP client: write one command line, read one complete reply,
// check its code against the codes the caller allows; plus the attached I/O handler and the
// generic disconnect sequence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/IdReply.h"
#include "transport/IdComponent.h"
#include "transport/IdIOHandler.h"

class TIdIOHandlerSocket;

// Raised when a server keeps a reply going past the ceilings below; the connection is then in
// the middle of a reply and only fit to be closed.
DECLARE_EXCEPTION_CLASS(EIdReplyTooLong, EIdReplyError);

// A command that would carry a line break: its argument would end the command early and
// start another of the caller's choosing on the wire. Raised before anything is written.
DECLARE_EXCEPTION_CLASS(EIdCommandLineBreak, EIdException);
inline constexpr char16_t RSCommandLineBreak[] =
    u"コマンドの引数に改行文字 (CR または LF) が含まれています。";

// Something that keeps a record of the conversation (a transcript) and must never show the
// texts it is told here: the connection tells its intercept the secrets it is about to send.
class IIdSecretSink {
 public:
  // Neither the text nor any piece of it of 4 or more characters may be shown.
  virtual void AddSecret(std::u16string_view ASecret) noexcept = 0;
  // A login payload that stands for no secret (the user name's base64 form): not shown whole.
  virtual void AddPayload(std::u16string_view APayload) noexcept = 0;

 protected:
  IIdSecretSink() = default;
  IIdSecretSink(const IIdSecretSink&) = default;
  IIdSecretSink& operator=(const IIdSecretSink&) = default;
  ~IIdSecretSink() = default;
};

// Ceilings of one reply, so that a server streaming continuation lines cannot exhaust memory.
constexpr int32_t IdMaxReplyLines = 10000;
constexpr size_t IdMaxReplyChars = size_t{1024} * 1024;

// Allowed reply codes; empty accepts any code.
using TIdReplyCodes = std::vector<int16_t>;

// True when codes lists code. Unlike the reply checks, an empty list here lists nothing.
inline bool IsReplyCodeIn(int16_t code, const TIdReplyCodes& codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class TIdTCPConnection : public TIdComponent {
 public:
  explicit TIdTCPConnection(TComponent* owner);
  // Closes and detaches an attached handler (destroying it when managed); sends nothing.
  // NOLINTNEXTLINE(bugprone-exception-escape): nothing in it raises (see the definition).
  ~TIdTCPConnection() override;

  // Writes the command (PrepareCmd first) and reads and checks the reply. A negative
  // AResponse accepts any code. Returns the reply's code; a code not allowed raises the
  // reply's exception (EIdSMTPReplyError for the SMTP client) with LastCmdResult kept.
  int16_t SendCmd(const std::u16string& AOut, int16_t AResponse = -1,
                  IIdTextEncoding AEncoding = {});
  virtual int16_t SendCmd(const std::u16string& AOut, const TIdReplyCodes& AResponse,
                          IIdTextEncoding AEncoding = {});
  // Raises EIdCommandLineBreak when ALine holds a CR or an LF. Every command line passes
  // here before it is written, one at a time or several in one write.
  static void CheckCommandLine(std::u16string_view ALine);
  // Tells the intercept, when it keeps a record that must not show it, a secret that is
  // about to be sent.
  void AnnounceSecret(std::u16string_view ASecret) noexcept;
  void AnnouncePayload(std::u16string_view APayload) noexcept;
  // Reads and checks a reply without sending anything (the greeting).
  int16_t GetResponse(int16_t AAllowedResponse = -1, IIdTextEncoding AEncoding = {});
  virtual int16_t GetResponse(const TIdReplyCodes& AAllowedResponses,
                              IIdTextEncoding AEncoding = {});
  // Reads one complete reply into LastCmdResult, unchecked. Raises EIdReplyTooLong past
  // IdMaxReplyLines lines or IdMaxReplyChars characters, and EIdReadLnWaitMaxAttemptsExceeded
  // after a flood of empty lines; on any failure LastCmdResult keeps the previous reply.
  virtual void GetInternalResponse(IIdTextEncoding AEncoding = {});
  // AResponse when it is allowed; otherwise raises the exception of LastCmdResult.
  virtual int16_t CheckResponse(int16_t AResponse, const TIdReplyCodes& AAllowedResponses);
  // The same for protocols whose replies are not numbers: the allowed code as text ("" accepts
  // any), compared without regard to letter case.
  virtual std::u16string CheckResponse(const std::u16string& AResponse,
                                       const std::u16string& AAllowedResponse);
  virtual std::u16string GetResponse(const std::u16string& AAllowedResponse,
                                     IIdTextEncoding AEncoding = {});
  virtual void RaiseExceptionForLastCmdResult();

  // Raises EIdNotConnected "接続されていません" when no handler is attached.
  void CheckConnected();
  virtual bool Connected();
  void Disconnect() { Disconnect(true); }
  // With ANotifyPeer, tells the peer first (when connected; failures are discarded); then
  // closes an open handler. The handler stays attached.
  virtual void Disconnect(bool ANotifyPeer);
  virtual void DisconnectNotifyPeer() {}

  TIdIOHandler* IOHandler() const { return FIOHandler; }
  // Attaches a handler (or none). The connection watches it and forgets it when it is
  // destroyed. A managed handler that is replaced is destroyed.
  virtual void SetIOHandler(TIdIOHandler* AValue);
  // Attaches a handler the connection owns from now on (ManagedIOHandler).
  void SetManagedIOHandler(std::unique_ptr<TIdIOHandler> AValue);
  bool ManagedIOHandler() const { return FManagedIOHandler; }
  // The attached handler when it is socket-based, else none.
  TIdIOHandlerSocket* Socket() const { return FSocket; }

  // The intercept handed to every attached handler (none by default); watched and forgotten
  // when it is destroyed. Raises EIdException when the attached handler already has another.
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdConnectionIntercept* AValue);

  TIdReply& Greeting() { return *FGreeting; }
  TIdReply& LastCmdResult() { return *FLastCmdResult; }
  const TIdReplyClass& ReplyClass() const { return *FReplyClass; }

  std::function<void(TIdTCPConnection* ASender)> OnDisconnected;

 protected:
  void InitComponent() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;
  virtual void DoOnDisconnected();
  // The reply class of both reply objects, asked once at construction.
  virtual const TIdReplyClass& GetReplyClass();
  virtual void PrepareCmd(std::u16string& AOut);
  virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);

 private:
  void ForgetIOHandler();

  std::unique_ptr<TIdReply> FGreeting;
  TIdConnectionIntercept* FIntercept = nullptr;
  TIdIOHandler* FIOHandler = nullptr;
  std::unique_ptr<TIdIOHandler> FOwnedIOHandler;
  std::unique_ptr<TIdReply> FLastCmdResult;
  bool FManagedIOHandler = false;
  TIdIOHandlerSocket* FSocket = nullptr;
  const TIdReplyClass* FReplyClass = nullptr;
};
