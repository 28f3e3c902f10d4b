// SPDX-License-Identifier: MIT
// The SMTP client: the session (greeting, EHLO/HELO introduction, QUIT), the login, and the
// mail transaction that submits one message (MAIL FROM, RCPT TO, DATA, the message, ".").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mail/IdEMailAddress.h"
#include "mail/IdMessage.h"
#include "smtp/IdMessageClient.h"
#include "smtp/IdSASL.h"

// Reply codes each step of the transaction accepts.
inline const TIdReplyCodes MAILFROM_ACCEPT = {250};
inline const TIdReplyCodes RCPTTO_ACCEPT = {250, 251};
inline const TIdReplyCodes DATA_ACCEPT = {354};
inline const TIdReplyCodes DATA_PERIOD_ACCEPT = {250};

// Bounds of one conversation (TIdSMTPBase::SessionTimeout, LowSpeedLimit, LowSpeedTime): from
// the connect to the server's go-ahead for the message (354) at most this many ms in all...
constexpr int32_t IdSMTPSessionTimeoutDefault = 60000;
// ...and while the message goes out, at least this many bytes in every period of this many ms.
constexpr int32_t IdSMTPLowSpeedLimitDefault = 1024;
constexpr int32_t IdSMTPLowSpeedTimeDefault = 30000;

// The reply to the end of the message data (".") may take the server a while: it may store or
// scan the mail first. RFC 5321 (4.5.3.2) asks a client to wait 10 minutes for it, and not to
// give up sooner, or a mail the server has accepted is sent again. The wait is bounded as a
// whole, however the reply trickles in.
constexpr int32_t IdSMTPDataEndTimeoutDefault = 10 * 60 * 1000;

// No complete reply to "." within the wait for it: the server has the whole message and may
// have accepted it, so that a later attempt may deliver it a second time.
DECLARE_EXCEPTION_CLASS(EIdSMTPDataEndTimeout, EIdException);
inline constexpr char16_t RSSMTPDataEndTimeout[] =
    u"メッセージの終わりへの応答がありませんでした。メールは届いている可能性があります。";

// The server answered before the end of the message data: that answer cannot be the one to
// ".", and what the server makes of the rest is unknown. The connection is only fit to be closed.
DECLARE_EXCEPTION_CLASS(EIdSMTPReplyBeforeDataEnd, EIdReplyError);
inline constexpr char16_t RSSMTPReplyBeforeDataEnd[] = u"データの終了前にサーバーが応答しました。";

// True when AName is a domain as EHLO and HELO take it: dot-separated labels of letters, digits
// and hyphens, none empty and none starting or ending with a hyphen.
bool IsEhloDomain(std::u16string_view AName);
// The address literal of a local address for EHLO and HELO: "[192.0.2.1]", "[IPv6:...]".
std::u16string EhloAddressLiteral(const std::u16string& AIP, TIdIPVersion AIPVersion);

class TIdSMTPBase;
// A recipient was refused: VContinue (true on entry) says whether to go on with the others.
using TIdSMTPFailedRecipient =
    std::function<void(TIdSMTPBase* ASender, const std::u16string& AAddress,
                       const std::u16string& ACode, const std::u16string& AText, bool& VContinue)>;
// EHLO was refused: VContinue (true on entry) says whether to fall back to HELO.
using TIdSMTPFailedEHLO = std::function<void(TIdSMTPBase* ASender, const std::u16string& ACode,
                                             const std::u16string& AText, bool& VContinue)>;

class TIdSMTPBase : public TIdMessageClient {
 public:
  explicit TIdSMTPBase(TComponent* owner);

  // Submits the message to all its To, Cc and Bcc addresses, from its Sender address (or its
  // From address when Sender has none). A refused RCPT TO, DATA or "." is answered with RSET
  // and raised as EIdSMTPReplyError with the connection kept (closed when the RSET fails: the
  // refusal is raised all the same); any other failure after MAIL FROM closes the connection
  // without QUIT and passes on.
  virtual void Send(TIdMessage& AMsg);
  virtual void Send(TIdMessage& AMsg, const TIdEMailAddressList& ARecipients);
  virtual void Send(TIdMessage& AMsg, const std::u16string& AFrom);
  virtual void Send(TIdMessage& AMsg, const TIdEMailAddressList& ARecipients,
                    const std::u16string& AFrom);

  // Switches an unencrypted connection to TLS with STARTTLS when the TLS mode asks for it.
  void StartTLS();

  bool PipeLine() const { return FPipeLine; }
  // Pipelining needs the extended introduction, so switching it on also sets UseEhlo.
  void SetPipeLine(bool AValue);
  bool UseEhlo() const { return FUseEhlo; }
  virtual void SetUseEhlo(bool AValue);

  // The X-Mailer header of sent messages; empty sends none.
  std::u16string MailAgent;
  // The name sent with EHLO/HELO; empty sends the local host name.
  std::u16string HeloName;
  bool UseVerp = false;
  std::u16string VerpDelims;
  // Bounds of a conversation in ms (0: none); see the constants above. Name resolution is not
  // bounded by SessionTimeout. After the message has gone out, the reply to "." has
  // DataEndTimeout.
  int32_t SessionTimeout = IdSMTPSessionTimeoutDefault;
  int32_t LowSpeedLimit = IdSMTPLowSpeedLimitDefault;
  int32_t LowSpeedTime = IdSMTPLowSpeedTimeDefault;
  // The longest wait in ms for the whole reply to "." (0: the read time-out, per wait). What
  // follows it (RSET, QUIT) has the read time-out, as a whole too.
  int32_t DataEndTimeout = IdSMTPDataEndTimeoutDefault;
  TIdSMTPFailedRecipient OnFailedRecipient;
  TIdSMTPFailedEHLO OnFailedEHLO;

 protected:
  void InitComponent() override;
  const TIdReplyClass& GetReplyClass() override;
  bool GetSupportsTLS() override;
  virtual void InternalSend(TIdMessage& AMsg, const std::u16string& AFrom,
                            const TIdEMailAddressList& ARecipients);
  // Introduces the client with EHLO (capabilities kept) or HELO.
  void SendGreeting();
  // The name for EHLO/HELO: HeloName, else the local host name, else the computer name; a
  // name that is no domain is replaced by the address literal of the connection's local
  // address, which every server has to accept.
  std::u16string HeloNameToSend() const;
  // The session deadline a Connect starting now gets (0: none).
  uint64_t SessionDeadlineFromNow() const;
  // Between the server's 354 and the end of the message: the low-speed limit instead of the
  // session deadline. EndMessageBody switches the limit off again.
  void BeginMessageBody();
  void EndMessageBody();
  // Raises EIdSMTPReplyBeforeDataEnd when a reply has already arrived (buffered, or waiting
  // on the connection) before "." is written.
  void CheckNoReplyBeforeDataEnd();
  // The message text between the 354 and ".", under the low-speed limit, then the check above.
  void SendMessageData(TIdMessage& AMsg);
  std::unique_ptr<TIdIOHandler> MakeImplicitClientHandler() override;
  std::u16string MailFromCommand(const std::u16string& AFrom) const;
  static std::u16string RcptToCommand(const TIdEMailAddressItem& ARecipient);
  void SendNoPipelining(TIdMessage& AMsg, const std::u16string& AFrom,
                        const TIdEMailAddressList& ARecipients);
  // After the server's 354: the message and the final ".", written as one run that the
  // transport may merge into full segments, then the answer to ".".
  void SendMsgAndPeriod(TIdMessage& AMsg);
  void SendPipelining(TIdMessage& AMsg, const std::u16string& AFrom,
                      const TIdEMailAddressList& ARecipients);
  void WriteRecipientsNoPipelining(const TIdEMailAddressList& ARecipients);
  // RSET after a refused step; when that fails (the server closed after refusing), the
  // connection is closed instead and nothing is raised.
  void ResetAfterRefusal() noexcept;
  bool FailedRecipientCanContinue(const std::u16string& AAddress);

  bool FPipeLine = false;
  bool FUseEhlo = true;
};

enum TIdSMTPAuthenticationType { satNone, satDefault, satSASL };

class TIdSMTP : public TIdSMTPBase {
 public:
  explicit TIdSMTP(TComponent* owner);

  // Connects, reads the 220 greeting and introduces the client. A failure after the TCP
  // connect closes the connection without QUIT and passes on.
  void Connect() override;
  using TIdSMTPBase::Disconnect;
  // Sends QUIT first when ANotifyPeer (its failure is discarded), then closes; the next Send
  // logs in again.
  void Disconnect(bool ANotifyPeer) override;
  void DisconnectNotifyPeer() override;
  void SetUseTLS(TIdUseTLS AValue) override;
  void SetUseEhlo(bool AValue) override;

  // Logs in unless that already happened on this connection. With satDefault: AUTH LOGIN when
  // a user name is set and the server advertises LOGIN (unless ValidateAuthLoginCapability is
  // off); false, with nothing sent, when it does not. A refusal raises EIdSMTPReplyError.
  virtual bool Authenticate();
  // EXPN / VRFY: the server's reply is left in LastCmdResult.
  virtual void Expand(const std::u16string& AUserName);
  virtual void Verify(const std::u16string& AUserName);

  TIdSMTPAuthenticationType AuthType = satDefault;
  bool ValidateAuthLoginCapability = true;
  bool DidAuthenticate() const { return FDidAuthenticate; }
  TIdSASLEntries& SASLMechanisms() { return *FSASLMechanisms; }

 protected:
  void InitComponent() override;
  void InternalSend(TIdMessage& AMsg, const std::u16string& AFrom,
                    const TIdEMailAddressList& ARecipients) override;

 private:
  // Tells a transcript the password and the base64 forms the login sends, before any of them
  // could be echoed.
  void AnnounceAccount() noexcept;
  bool FDidAuthenticate = false;
  std::unique_ptr<TIdSASLEntries> FSASLMechanisms;
};
