// SPDX-License-Identifier: MIT
// The mail message: header fields, body lines, address lists, and the header block generated
// from them for sending.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/LineList.h"
#include "mail/IdEMailAddress.h"
#include "mail/IdHeaderList.h"
#include "platform/DateUtils.h"
#include "transport/IdComponent.h"

enum TIdMessagePriority { mpHighest, mpHigh, mpNormal, mpLow, mpLowest };
// Message layout; meDefault is resolved when the header is generated.
enum TIdMessageEncoding { meDefault, meMIME, mePlainText };

// The owner's choice of header encoding ("B", "Q" or "8") and charset for header text.
using TIdInitializeIsoEvent =
    std::function<void(char16_t& VHeaderEncoding, std::u16string& VCharSet)>;

// One part of a multipart message (attachment or alternative text). Parts are carried and
// counted; writing multipart bodies is not part of this library.
class TIdMessagePart {
 public:
  virtual ~TIdMessagePart();
  std::u16string ContentType;
  std::u16string ContentTransferEncoding;
  std::u16string ContentDisposition;
  std::u16string FileName;
};

class TIdMessageParts {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TIdMessagePart& Items(int index) const;
  TIdMessagePart& Add();
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<TIdMessagePart>> FItems;
};

class TIdMessage : public TIdComponent {
 public:
  explicit TIdMessage(TComponent* owner);
  ~TIdMessage() override;

  // Clear = ClearHeader then ClearBody. ClearBody empties the parts and the body;
  // ClearHeader resets every header field and list to its default.
  void Clear();
  virtual void ClearHeader();
  virtual void ClearBody();

  // Rebuilds LastGeneratedHeaders from the fields (resolving Encoding for good, setting
  // IsMsgSinglePartMime, and giving a From item without a name its address as name).
  virtual void GenerateHeader();
  // The header encoding and charset for header text: "B" with the charset of the system
  // locale's language, then whatever OnInitializeISO makes of them.
  void InitializeISO(char16_t& VHeaderEncoding, std::u16string& VCharSet);
  // True when the body text holds only blanks and line breaks.
  bool IsBodyEmpty() const;

  // The first sender; created (empty) when the list has none.
  TIdEMailAddressItem& From();

  TStrings& Body() { return FBody; }
  const TStrings& Body() const { return FBody; }
  TIdEMailAddressList& FromList() { return FFromList; }
  TIdEMailAddressList& Recipients() { return FRecipients; }
  TIdEMailAddressList& CCList() { return FCCList; }
  TIdEMailAddressList& BccList() { return FBccList; }
  TIdEMailAddressList& ReplyTo() { return FReplyTo; }
  TIdEMailAddressItem& Sender() { return FSender; }
  TIdEMailAddressItem& ReceiptRecipient() { return FReceiptRecipient; }
  TStrings& NewsGroups() { return FNewsGroups; }
  TIdHeaderList& Headers() { return FHeaders; }
  TIdHeaderList& ExtraHeaders() { return FExtraHeaders; }
  TIdHeaderList& LastGeneratedHeaders() { return FLastGeneratedHeaders; }
  TIdMessageParts& MessageParts() { return FMessageParts; }
  const TIdMessageParts& MessageParts() const { return FMessageParts; }

  const std::u16string& CharSet() const { return FCharSet; }
  void SetCharSet(std::u16string v) { FCharSet = std::move(v); }
  const std::u16string& ContentType() const { return FContentType; }
  // Stores the media type without its charset parameter: a charset found in the value goes
  // to CharSet; an empty value means "text/plain" with "us-ascii"; a textual type with no
  // charset anywhere gets "us-ascii".
  void SetContentType(std::u16string_view value);
  const std::u16string& ContentTransferEncoding() const { return FContentTransferEncoding; }
  void SetContentTransferEncoding(std::u16string v) { FContentTransferEncoding = std::move(v); }
  const std::u16string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(std::u16string v) { FContentDisposition = std::move(v); }
  // 0 means: the current local time when the header is generated.
  TDateTime Date() const { return FDate; }
  void SetDate(TDateTime v) { FDate = v; }
  bool UseNowForDate() const { return FDate == 0; }
  void SetUseNowForDate(bool v) { FDate = v ? 0 : Now(); }
  TIdMessageEncoding Encoding() const { return FEncoding; }
  // Also sets AttachmentEncoding: "MIME" for meMIME, "UUE" otherwise.
  void SetEncoding(TIdMessageEncoding v);
  const std::u16string& AttachmentEncoding() const { return FAttachmentEncoding; }
  const std::u16string& Subject() const { return FSubject; }
  void SetSubject(std::u16string v) { FSubject = std::move(v); }
  const std::u16string& Organization() const { return FOrganization; }
  void SetOrganization(std::u16string v) { FOrganization = std::move(v); }
  const std::u16string& References() const { return FReferences; }
  void SetReferences(std::u16string v) { FReferences = std::move(v); }
  // Message identifiers are kept in angle brackets (added unless present; empty stays empty).
  const std::u16string& MsgId() const { return FMsgId; }
  void SetMsgId(std::u16string_view v);
  std::u16string InReplyTo() const;
  void SetInReplyTo(std::u16string_view v);
  TIdMessagePriority Priority() const { return FPriority; }
  void SetPriority(TIdMessagePriority v) { FPriority = v; }

  bool NoEncode = false;
  bool NoDecode = false;
  bool ConvertPreamble = true;
  bool IsMsgSinglePartMime = false;
  bool SavingToFile = false;
  TIdInitializeIsoEvent OnInitializeISO;

 protected:
  void InitComponent() override;

 private:
  TStrings FBody;
  TIdEMailAddressList FFromList, FRecipients, FCCList, FBccList, FReplyTo;
  TIdEMailAddressItem FSender, FReceiptRecipient;
  TStrings FNewsGroups;
  TIdHeaderList FHeaders{QuoteRFC822};
  TIdHeaderList FExtraHeaders{QuoteRFC822};
  TIdHeaderList FLastGeneratedHeaders{QuoteRFC822};
  TIdMessageParts FMessageParts;
  std::vector<std::u16string> FMIMEBoundary;

  std::u16string FCharSet, FContentType, FContentTransferEncoding, FContentDisposition;
  TDateTime FDate = 0;
  TIdMessageEncoding FEncoding = meDefault;
  std::u16string FAttachmentEncoding;
  std::u16string FSubject, FOrganization, FReferences, FMsgId, FInReplyTo;
  TIdMessagePriority FPriority = mpNormal;
};

// "<" + value + ">" unless already there; empty stays empty.
std::u16string EnsureMsgIDBrackets(std::u16string_view value);

// Date header text of a local date-time: "Tue, 8 Dec 2026 20:53:46 +0900", with the local
// zone offset in force now (not at the given date); with useGMTStr "GMT" replaces the offset
// when it is zero.
std::u16string LocalDateTimeToGMT(TDateTime value, bool useGMTStr = false);

// Default header charset for a locale's language ("ja_JP" -> "ISO-2022-JP", ...).
std::u16string DefaultCharsetForLocale(std::string_view localeName);
