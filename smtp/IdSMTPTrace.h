// SPDX-License-Identifier: MIT
// A transcript of an SMTP client's run for whoever must find out why a mail did not go out: time
// stamps, server and port, the TLS version and cipher, every command and reply line, and the
// outcome. It is safe to hand on: the client tells it the secrets it is about to send, and no
// line ever shows one of them, or any piece of 4 or more characters of one, whoever wrote it
// and whenever; AUTH payloads are "<redacted>" and the message appears only as its counts.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "smtp/IdTCPConnection.h"
#include "transport/IdIntercept.h"

class TIdTCPClientCustom;
class TIdSSLIOHandlerSocketOpenSSL;

// Scrubs secrets out of the lines of a transcript, so that a server that echoes one (split,
// cut, mixed with control characters, encoded) cannot make the file show it.
class TIdTraceRedactor {
 public:
  // A text that must never appear: from now on every piece of it of 4 or more characters
  // (all of it when it is shorter) is hidden.
  void AddSecret(std::u16string_view ASecret);
  // A text hidden only where it appears whole: a login payload that stands for no secret (the
  // user name's base64 form), whose pieces would hide the server's own texts (the "Username:"
  // challenge shares "XNlc" with the base64 form of any name that starts with "use").
  void AddPayload(std::u16string_view APayload);
  // The password and its base64 form as AUTH LOGIN sends it; the user name's form as a payload.
  void AddAccount(std::u16string_view AUsername, std::u16string_view APassword);
  bool Empty() const { return FPieces.empty() && FPayloads.empty(); }

  // The line as the file shows it: every run that holds a piece of a secret replaced by
  // "<redacted>" (control and invisible characters inside such a run do not break it), cut to
  // AMaxChars characters (never inside "<redacted>"), then control characters shown as "\xNN".
  std::u16string Redact(std::u16string_view AText, size_t AMaxChars = SIZE_MAX) const;

 private:
  // Marks (in AMarked, indexed like AText) every character of AText that belongs to a piece.
  void Mark(std::u16string_view AText, bool ASkipInvisible, std::vector<bool>& AMarked) const;
  // Pieces of each length: 4 for most secrets, fewer for a short one.
  std::unordered_set<std::u16string> FPieces;
  std::vector<size_t> FPieceLengths;
  std::vector<std::u16string> FPayloads;
};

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

  // The connection settings of AClient and its handler in one line (never a credential).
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
