// SPDX-License-Identifier: MIT
// A transcript of an SMTP client's run for whoever must find out why a mail did not go out: time
// stamps, server and port, the TLS version and cipher, every command and reply line, and the
// outcome. It is safe to hand on: the client tells it the secrets it is about to send, and no
// line ever shows one of them, or any piece of 4 or more characters of one, whoever wrote it
// and whenever; AUTH payloads are "<redacted>" and the message appears only as its counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "smtp/IdTCPConnection.h"
#include "smtp/IdTraceFile.h"
#include "transport/IdIntercept.h"

class TIdTCPClientCustom;
class TIdSSLIOHandlerSocketOpenSSL;

// The intercept that writes the transcript. Attach it to a client before connecting; tell it
// the outcome of a run that failed (Failed) — an accepted mail it sees for itself.
class TIdSMTPTrace : public TIdConnectionIntercept, public IIdSecretSink {
 public:
  // AFile may be null: the trace then writes nothing.
  TIdSMTPTrace(TComponent* owner, std::unique_ptr<TIdTraceFile> AFile);
  ~TIdSMTPTrace() override;

  // Becomes AClient's intercept. Call it when host, port and handler are final (right before
  // Connect): it writes the connection settings and follows the handler's name lookup, TCP
  // connect and TLS handshake, which name the step of a connect that fails. AClient's account
  // is a secret from here on, before a server could echo any of it.
  void Attach(TIdTCPClientCustom& AClient);
  // A text the client is about to send that no line may show (see TIdTraceRedactor).
  void AddSecret(std::u16string_view ASecret) noexcept override;
  void AddPayload(std::u16string_view APayload) noexcept override;
  // A line of the caller's own.
  void Note(std::u16string_view AText) noexcept;
  // The outcome of a run that ended with E: the step it failed at, the exception's class and
  // its message; then, where the exception tells it, its cause in words ("cause: ...").
  void Failed(const std::exception& E) noexcept;

  void Connect(TComponent* AConnection) override;
  void Disconnect() override;
  void Receive(TIdBytes& VBuffer) override;
  void Send(TIdBytes& VBuffer) override;

 private:
  void Write(std::u16string_view AText, size_t AMaxChars = SIZE_MAX) noexcept;
  void ClientLine(const std::string& ALine);
  void ServerLine(const std::string& ALine);
  // Counts message bytes; returns how many it took (it stops after the line ".").
  size_t DataBytes(const uint8_t* p, size_t n);

  // The settings line of AClient (see TraceSettingsText).
  void WriteSettings(TIdTCPClientCustom& AClient) noexcept;
  // Has AClient's handler report its name lookup, TCP connect and TLS start to this trace.
  void FollowHandler(TIdTCPClientCustom& AClient) noexcept;
  struct THandlerHook;
  void HandlerStatus(TIdComponent* ASender, TIdStatus AStatus) noexcept;
  void TcpConnected(TIdSSLIOHandlerSocketOpenSSL* AHandler) noexcept;
  // "cause: ..." for E, which ended AStep, when its class and fields say more than its message.
  void WriteCause(const std::exception& E, const std::u16string& AStep) noexcept;

  std::unique_ptr<TIdTraceFile> FFile;
  // This trace while it exists: the handler's events hold it and may outlive it.
  std::shared_ptr<TIdSMTPTrace*> FSelf;
  // The host whose name lookup is under way; the address the socket connects to.
  std::u16string FLookedUpHost, FPeer;
  // "host:port" of the client when it was attached.
  std::u16string FClientTarget;
  bool FOpen = false;
  std::string FSendLine, FReceiveLine;
  std::u16string FStep;
  // What each command still waiting for its reply was; replies come in the order of the
  // commands, also when several commands went out in one write.
  enum class TCommandKind { Other, Auth, Data, DataEnd };
  struct TPendingCommand {
    TCommandKind kind;
    std::u16string step;
  };
  void Sent(TCommandKind AKind, const std::u16string& AStep, bool AIsCleanup = false);
  std::deque<TPendingCommand> FPending;
  // The command whose reply refused it, until another command (not a clean-up) goes out: the
  // step a failure belongs to when the client has sent RSET or QUIT since.
  std::u16string FRefusedStep;
  bool FInAuth = false;
  bool FInData = false;
  int64_t FDataLines = 0, FDataBytes = 0, FDataLineLength = 0;
  bool FDataLineIsDot = true;
};
