// SPDX-License-Identifier: MIT
// The SMTP client: session, login and mail transaction.
#include "smtp/IdSMTP.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "base/SysUtils.h"
#include "mail/IdCoderMIME.h"
#include "platform/HostIdentity.h"
#include "smtp/IdReplySMTP.h"
#include "tls/IdSSLOpenSSL.h"
#include "transport/IdGlobal.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/IdStack.h"

namespace {

constexpr uint16_t kSMTPPort = 25;
constexpr uint16_t kSMTPImplicitTLSPort = 465;
constexpr uint16_t kSMTPExplicitTLSPort = 587;
// The computer name is asked with room for 15 characters, as on systems where that is the
// longest such name; a longer one counts as unknown.
constexpr size_t kComputerNameChars = 15;

}  // namespace

bool IsEhloDomain(std::u16string_view AName) {
  if (AName.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = std::min(AName.find(u'.', start), AName.size());
    const std::u16string_view label = AName.substr(start, dot - start);
    if (label.empty() || label.front() == u'-' || label.back() == u'-') return false;
    for (char16_t c : label) {
      const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                      (c >= u'0' && c <= u'9') || c == u'-';
      if (!ok) return false;
    }
    if (dot == AName.size()) return true;
    start = dot + 1;
  }
}

std::u16string EhloAddressLiteral(const std::u16string& AIP, TIdIPVersion AIPVersion) {
  return AIPVersion == Id_IPv6 ? u"[IPv6:" + AIP + u"]" : u"[" + AIP + u"]";
}

TIdSMTPBase::TIdSMTPBase(TComponent* owner) : TIdMessageClient(owner) {}

void TIdSMTPBase::InitComponent() {
  TIdMessageClient::InitComponent();
  FRegularProtPort = kSMTPPort;
  FImplicitTLSProtPort = kSMTPImplicitTLSPort;
  FExplicitTLSProtPort = kSMTPExplicitTLSPort;
  FPipeLine = false;
  FUseEhlo = true;
  UseVerp = false;
  MailAgent.clear();
  HeloName.clear();
  SessionTimeout = IdSMTPSessionTimeoutDefault;
  LowSpeedLimit = IdSMTPLowSpeedLimitDefault;
  LowSpeedTime = IdSMTPLowSpeedTimeDefault;
  SetPort(kSMTPPort);
}

const TIdReplyClass& TIdSMTPBase::GetReplyClass() { return TIdReplySMTP::Class(); }

bool TIdSMTPBase::GetSupportsTLS() { return Capabilities().IndexOf(u"STARTTLS") >= 0; }

void TIdSMTPBase::SetPipeLine(bool AValue) {
  FPipeLine = AValue;
  if (AValue) SetUseEhlo(true);
}

void TIdSMTPBase::SetUseEhlo(bool AValue) { FUseEhlo = AValue; }

std::u16string TIdSMTPBase::HeloNameToSend() const {
  if (!HeloName.empty()) return HeloName;
  std::u16string name;
  try {
    name = GStack->HostName();
  } catch (const Exception&) {
    name.clear();
  }
  if (name.empty()) name = Utf8ToUtf16(ComputerName(kComputerNameChars));
  // Servers may refuse a name that is no domain (Exim does, for EHLO and HELO alike, and the
  // report is then lost); the address we speak from is always acceptable.
  if (!IsEhloDomain(name)) {
    const TIdIOHandlerSocket* socket = Socket();
    const TIdSocketHandle* binding = socket != nullptr ? socket->Binding() : nullptr;
    if (binding != nullptr && !binding->IP().empty()) {
      name = EhloAddressLiteral(binding->IP(), binding->IPVersion());
    }
  }
  return name;
}

uint64_t TIdSMTPBase::SessionDeadlineFromNow() const {
  return SessionTimeout > 0 ? Ticks64() + static_cast<uint64_t>(SessionTimeout) : 0;
}

std::unique_ptr<TIdIOHandler> TIdSMTPBase::MakeImplicitClientHandler() {
  std::unique_ptr<TIdIOHandler> handler = TIdMessageClient::MakeImplicitClientHandler();
  handler->SetSessionDeadline(SessionDeadlineFromNow());
  return handler;
}

void TIdSMTPBase::BeginMessageBody() {
  TIdIOHandler* io = IOHandler();
  if (io == nullptr) return;
  // A long message may take longer than the session bound; what matters now is that it moves.
  io->SetSessionDeadline(0);
  io->SetSendLowSpeedLimit(LowSpeedLimit, LowSpeedTime);
}

void TIdSMTPBase::EndMessageBody() {
  if (TIdIOHandler* io = IOHandler()) io->SetSendLowSpeedLimit(0, 0);
}

void TIdSMTPBase::CheckNoReplyBeforeDataEnd() {
  TIdIOHandler* io = IOHandler();
  if (io == nullptr) return;
  // Only what has arrived already: nothing here waits for the server.
  if (io->InputBufferIsEmpty()) io->CheckForDataOnSource(0);
  if (!io->InputBufferIsEmpty()) throw EIdSMTPReplyBeforeDataEnd(RSSMTPReplyBeforeDataEnd);
}

void TIdSMTPBase::SendGreeting() {
  Capabilities().Clear();
  const std::u16string name = HeloNameToSend();
  if (FUseEhlo) {
    if (SendCmd(u"EHLO " + name) == 250) {
      // The first line is the server's greeting, not a capability.
      Capabilities().Assign(LastCmdResult().Text());
      if (Capabilities().Count() > 0) Capabilities().Delete(0);
      return;
    }
    bool goOn = true;
    if (OnFailedEHLO) {
      OnFailedEHLO(this, LastCmdResult().Code(), LastCmdResult().Text().Text(), goOn);
    }
    if (!goOn) {
      // QUIT replaces LastCmdResult, so the refusal is kept aside for the exception.
      std::unique_ptr<TIdReply> refusal = LastCmdResult().ClassType().Create();
      refusal->Assign(LastCmdResult());
      Disconnect(true);
      refusal->RaiseReplyError();
    }
  }
  SendCmd(u"HELO " + name, 250);
}

void TIdSMTPBase::StartTLS() {
  TIdSSLIOHandlerSocketBase* ssl = SSLIOHandler();
  if (ssl == nullptr || FUseTLS == utNoTLSSupport || !ssl->PassThrough()) return;
  if (!SupportsTLS()) {
    ProcessTLSNotAvail();
    return;
  }
  bool handshaking = false;
  try {
    if (SendCmd(u"STARTTLS") != 220) {
      ProcessTLSNegCmdFailed();
      return;
    }
    handshaking = true;
    TLSHandshake();
    handshaking = false;
    // What the server said before TLS may have been tampered with: ask again.
    SendGreeting();
  } catch (...) {
    // TLSHandshake has closed the connection already; anything else may still say goodbye.
    if (!handshaking) Disconnect(true);
    throw;
  }
}

void TIdSMTPBase::Send(TIdMessage& AMsg) {
  TIdEMailAddressList recipients;
  recipients.AddItems(AMsg.Recipients());
  recipients.AddItems(AMsg.CCList());
  recipients.AddItems(AMsg.BccList());
  Send(AMsg, recipients);
}

void TIdSMTPBase::Send(TIdMessage& AMsg, const TIdEMailAddressList& ARecipients) {
  std::u16string from = Trim(AMsg.Sender().Address);
  if (from.empty()) from = Trim(AMsg.From().Address);
  InternalSend(AMsg, from, ARecipients);
}

void TIdSMTPBase::Send(TIdMessage& AMsg, const std::u16string& AFrom) {
  TIdEMailAddressList recipients;
  recipients.AddItems(AMsg.Recipients());
  recipients.AddItems(AMsg.CCList());
  recipients.AddItems(AMsg.BccList());
  Send(AMsg, recipients, AFrom);
}

void TIdSMTPBase::Send(TIdMessage& AMsg, const TIdEMailAddressList& ARecipients,
                       const std::u16string& AFrom) {
  InternalSend(AMsg, AFrom, ARecipients);
}

void TIdSMTPBase::InternalSend(TIdMessage& AMsg, const std::u16string& AFrom,
                               const TIdEMailAddressList& ARecipients) {
  // An address with a line break is refused before MAIL FROM, so that no transaction is left
  // open on the server by one that cannot be finished.
  CheckCommandLine(MailFromCommand(AFrom));
  for (int i = 0; i < ARecipients.Count(); ++i) CheckCommandLine(RcptToCommand(ARecipients[i]));
  if (FPipeLine && Capabilities().IndexOf(u"PIPELINING") >= 0) {
    SendPipelining(AMsg, AFrom, ARecipients);
  } else {
    SendNoPipelining(AMsg, AFrom, ARecipients);
  }
}

std::u16string TIdSMTPBase::MailFromCommand(const std::u16string& AFrom) const {
  std::u16string cmd = u"MAIL FROM:<" + AFrom + u">";
  if (UseVerp) {
    cmd += Capabilities().IndexOf(u"VERP") >= 0 ? u" VERP" : u" XVERP";
    if (!VerpDelims.empty()) cmd += u"=" + VerpDelims;
  }
  return cmd;
}

std::u16string TIdSMTPBase::RcptToCommand(const TIdEMailAddressItem& ARecipient) {
  return u"RCPT TO:<" + ARecipient.Address + u">";
}

bool TIdSMTPBase::FailedRecipientCanContinue(const std::u16string& AAddress) {
  if (!OnFailedRecipient) return false;
  bool goOn = true;
  OnFailedRecipient(this, AAddress, LastCmdResult().Code(), LastCmdResult().Text().Text(), goOn);
  return goOn;
}

void TIdSMTPBase::WriteRecipientsNoPipelining(const TIdEMailAddressList& ARecipients) {
  if (ARecipients.Count() == 0) return;
  int refused = 0;
  for (int i = 0; i < ARecipients.Count(); ++i) {
    const std::u16string& address = ARecipients[i].Address;
    if (IsReplyCodeIn(SendCmd(RcptToCommand(ARecipients[i])), RCPTTO_ACCEPT)) continue;
    ++refused;
    if (!FailedRecipientCanContinue(address)) RaiseExceptionForLastCmdResult();
  }
  if (refused == ARecipients.Count()) RaiseExceptionForLastCmdResult();
}

void TIdSMTPBase::SendNoPipelining(TIdMessage& AMsg, const std::u16string& AFrom,
                                   const TIdEMailAddressList& ARecipients) {
  SendCmd(MailFromCommand(AFrom), MAILFROM_ACCEPT);
  try {
    WriteRecipientsNoPipelining(ARecipients);
    SendCmd(u"DATA", DATA_ACCEPT);
    SendMsgAndPeriod(AMsg);
  } catch (const EIdSMTPReplyError&) {
    ResetAfterRefusal();
    throw;
  } catch (...) {
    // The conversation is out of step (or gone); nothing more can be said on it.
    Disconnect(false);
    throw;
  }
}

void TIdSMTPBase::ResetAfterRefusal() noexcept {
  // The server said no and may still be listening: leave it in a clean state. A server may as
  // well have closed right after its refusal (Exim's "drop" does): then the RSET fails, and that
  // failure must not take the place of the refusal, which is what the caller has to judge.
  try {
    SendCmd(u"RSET");
  } catch (...) {
    try {
      Disconnect(false);
    } catch (...) {
      // Closed already; nothing more to do on it.
    }
  }
}

void TIdSMTPBase::SendMessageData(TIdMessage& AMsg) {
  BeginMessageBody();
  try {
    SendMsg(AMsg, false);
  } catch (...) {
    EndMessageBody();
    throw;
  }
  EndMessageBody();
  CheckNoReplyBeforeDataEnd();
}

void TIdSMTPBase::SendMsgAndPeriod(TIdMessage& AMsg) {
  // From the header block to the final "." nothing is awaited from the server, but the pieces
  // leave as separate writes: with Nagle's algorithm on, each small one after the first waited
  // for the server's delayed acknowledgement. Held back and merged instead, they leave at once;
  // the wait for the answer to "." sends the rest.
  TIdIOHandler* io = IOHandler();
  io->SetCoalescing(true);
  SendMessageData(AMsg);
  // The server has the whole message once "." is out and may take long to answer it (see
  // DataEndTimeout); every wait until its reply is complete is bounded by one deadline, so that
  // a reply trickled a byte at a time, or a reply line without end, cannot stretch it.
  const int32_t readTimeout = io->ReadTimeout();
  const auto within = [io](int32_t ms) {
    io->SetSessionDeadline(ms > 0 ? Ticks64() + static_cast<uint64_t>(ms) : 0);
  };
  if (DataEndTimeout > 0) {
    io->SetReadTimeout(DataEndTimeout);
    within(DataEndTimeout);
  }
  try {
    SendCmd(u".", DATA_PERIOD_ACCEPT);
  } catch (const EIdSMTPReplyError&) {
    io->SetReadTimeout(readTimeout);
    within(readTimeout);
    throw;
  } catch (const EIdReadTimeout&) {
    io->SetReadTimeout(readTimeout);
    throw EIdSMTPDataEndTimeout(RSSMTPDataEndTimeout);
  } catch (const EIdSessionTimeout&) {
    io->SetReadTimeout(readTimeout);
    throw EIdSMTPDataEndTimeout(RSSMTPDataEndTimeout);
  } catch (...) {
    io->SetReadTimeout(readTimeout);
    throw;
  }
  io->SetReadTimeout(readTimeout);
  // RSET and QUIT after it: the read time-out, for the whole reply too.
  within(readTimeout);
}

void TIdSMTPBase::SendPipelining(TIdMessage& AMsg, const std::u16string& AFrom,
                                 const TIdEMailAddressList& ARecipients) {
  std::unique_ptr<TIdReply> refusal;
  const auto remember = [&] {
    if (refusal) return;
    refusal = LastCmdResult().ClassType().Create();
    refusal->Assign(LastCmdResult());
  };
  try {
    TIdIOHandler* io = IOHandler();
    CheckConnected();
    std::vector<std::u16string> commands{MailFromCommand(AFrom)};
    for (int i = 0; i < ARecipients.Count(); ++i) commands.push_back(RcptToCommand(ARecipients[i]));
    commands.emplace_back(u"DATA");
    // All are checked before the first is buffered: the pipelined run goes out whole or not at all.
    for (const std::u16string& command : commands) CheckCommandLine(command);
    io->WriteBufferOpen();
    try {
      for (const std::u16string& command : commands) io->WriteLn(command);
      io->WriteBufferClose();
    } catch (...) {
      io->WriteBufferCancel();
      throw;
    }
    if (!IsReplyCodeIn(GetResponse(), MAILFROM_ACCEPT)) remember();
    int refused = 0;
    for (int i = 0; i < ARecipients.Count(); ++i) {
      if (IsReplyCodeIn(GetResponse(), RCPTTO_ACCEPT)) continue;
      ++refused;
      if (!FailedRecipientCanContinue(ARecipients[i].Address)) remember();
    }
    if (ARecipients.Count() > 0 && refused == ARecipients.Count()) remember();
    const int16_t dataCode = GetResponse();
    if (IsReplyCodeIn(dataCode, DATA_ACCEPT)) {
      if (refusal) {
        // The server waits for the message, but the transaction must not go through: ending
        // the data with "." would deliver it. Only dropping the connection aborts it.
        Disconnect(false);
        refusal->RaiseReplyError();
      }
      SendMsgAndPeriod(AMsg);
    } else {
      remember();
    }
  } catch (const EIdSMTPReplyError&) {
    if (Connected()) ResetAfterRefusal();
    throw;
  } catch (...) {
    Disconnect(false);
    throw;
  }
  if (refusal) {
    ResetAfterRefusal();
    refusal->RaiseReplyError();
  }
}

TIdSMTP::TIdSMTP(TComponent* owner) : TIdSMTPBase(owner) {}

void TIdSMTP::InitComponent() {
  TIdSMTPBase::InitComponent();
  AuthType = satDefault;
  ValidateAuthLoginCapability = true;
  FSASLMechanisms = std::make_unique<TIdSASLEntries>();
}

void TIdSMTP::SetUseTLS(TIdUseTLS AValue) {
  TIdSMTPBase::SetUseTLS(AValue);
  // STARTTLS is an extension: only an EHLO introduction can learn that the server has it.
  if (FUseTLS == utUseRequireTLS || FUseTLS == utUseExplicitTLS) SetUseEhlo(true);
}

void TIdSMTP::SetUseEhlo(bool AValue) {
  FUseEhlo = AValue;
  if (!AValue) {
    AuthType = satDefault;
    if (FUseTLS == utUseRequireTLS || FUseTLS == utUseExplicitTLS) {
      FUseTLS = utNoTLSSupport;
      FPipeLine = false;
    }
  }
}

void TIdSMTP::AnnounceAccount() noexcept {
  try {
    if (!Password.empty()) {
      AnnounceSecret(Password);
      AnnounceSecret(TIdEncoderMIME().Encode(Password));
    }
    if (!Username.empty()) AnnouncePayload(TIdEncoderMIME().Encode(Username));
  } catch (...) {
    // Out of memory while encoding: the login that follows would fail the same way.
  }
}

void TIdSMTP::Connect() {
  FDidAuthenticate = false;
  // A server may repeat the account in its greeting or EHLO reply, before the login.
  AnnounceAccount();
  // The bound covers everything from here to the server's go-ahead for the message: a server
  // that trickles its greeting, its TLS handshake or its replies cannot hold the client longer.
  if (TIdIOHandler* io = IOHandler()) io->SetSessionDeadline(SessionDeadlineFromNow());
  TIdSMTPBase::Connect();
  try {
    GetResponse(220);
    SendGreeting();
  } catch (...) {
    Disconnect(false);
    throw;
  }
}

void TIdSMTP::Disconnect(bool ANotifyPeer) {
  try {
    TIdSMTPBase::Disconnect(ANotifyPeer);
  } catch (...) {
    FDidAuthenticate = false;
    throw;
  }
  FDidAuthenticate = false;
}

void TIdSMTP::DisconnectNotifyPeer() {
  TIdSMTPBase::DisconnectNotifyPeer();
  SendCmd(u"QUIT", 221);
}

bool TIdSMTP::Authenticate() {
  if (FDidAuthenticate) return true;
  AnnounceAccount();
  StartTLS();
  switch (AuthType) {
    case satNone:
      FDidAuthenticate = true;
      break;
    case satDefault: {
      if (Username.empty()) break;
      if (ValidateAuthLoginCapability) {
        TStrings mechanisms;
        TIdSASLEntries::ParseCapaReplyToList(Capabilities(), mechanisms, u"AUTH");
        if (mechanisms.IndexOf(u"LOGIN") < 0) return false;
      }
      SendCmd(u"AUTH LOGIN", 334);
      // Account strings go out one byte per character, as one base64 line with no breaks.
      if (SendCmd(TIdEncoderMIME().Encode(Username), TIdReplyCodes{235, 334}) == 334) {
        SendCmd(TIdEncoderMIME().Encode(Password), 235);
      }
      FDidAuthenticate = true;
      break;
    }
    case satSASL:
      FSASLMechanisms->LoginSASL(u"AUTH", Host(), u"smtp", {235}, {334}, *this, Capabilities());
      FDidAuthenticate = true;
      break;
  }
  return FDidAuthenticate;
}

void TIdSMTP::Expand(const std::u16string& AUserName) { SendCmd(u"EXPN " + AUserName); }

void TIdSMTP::Verify(const std::u16string& AUserName) { SendCmd(u"VRFY " + AUserName); }

void TIdSMTP::InternalSend(TIdMessage& AMsg, const std::u16string& AFrom,
                           const TIdEMailAddressList& ARecipients) {
  // A client that could not log in still tries: the server decides whether it may send.
  Authenticate();
  AMsg.ExtraHeaders().SetValue(u"X-Mailer", MailAgent);
  TIdSMTPBase::InternalSend(AMsg, AFrom, ARecipients);
}
