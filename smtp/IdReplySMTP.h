// SPDX-License-Identifier: MIT
// SMTP replies: the three-digit reply with the enhanced status code of RFC 3463 (class.subject.
// detail, as in 5.7.8) that a server may put in front of each text line.
#pragma once

#include "smtp/IdReplyRFC.h"

DECLARE_EXCEPTION_CLASS(EIdSMTPReply, EIdException);
DECLARE_EXCEPTION_CLASS(EIdSMTPReplyInvalidReplyString, EIdSMTPReply);
DECLARE_EXCEPTION_CLASS(EIdSMTPReplyInvalidClass, EIdSMTPReply);

// Enhanced status code. Cleared state: class 2, subject 0, details 0, not available.
class TIdSMTPEnhancedCode {
 public:
  uint32_t StatusClass() const { return FStatusClass; }
  // Accepts 2, 4 and 5 only; anything else raises EIdSMTPReplyInvalidClass.
  void SetStatusClass(uint32_t value);
  uint32_t Subject() const { return FSubject; }
  void SetSubject(uint32_t value) { FSubject = value; }
  uint32_t Details() const { return FDetails; }
  void SetDetails(uint32_t value) { FDetails = value; }
  bool Available() const { return FAvailable; }
  // Switching to false also resets the numbers to 2, 0, 0.
  void SetAvailable(bool value);

  // "class.subject.details" while available, else "".
  std::u16string ReplyAsStr() const;
  // Parses the first word of the text. A text that fails IsValidReplyCode raises
  // EIdSMTPReplyInvalidReplyString; an empty word only marks the code unavailable.
  void SetReplyAsStr(std::u16string_view text);

  // Whether the first word of the text is an enhanced code; a blank text passes.
  static bool IsValidReplyCode(std::u16string_view text);

  // Copies class (through the checking setter), subject, details and availability.
  void Assign(const TIdSMTPEnhancedCode& source);
  void Clear();

 private:
  uint32_t FStatusClass = 2;
  uint32_t FSubject = 0;
  uint32_t FDetails = 0;
  bool FAvailable = false;
};

// Raised for an SMTP reply that the caller did not allow. Carries its own copy of the enhanced
// code; making the copy raises EIdSMTPReplyInvalidClass instead when the reply's class is not
// 2, 4 or 5.
class EIdSMTPReplyError : public EIdReplyRFCError {
 public:
  EIdSMTPReplyError(int32_t errorCode, const TIdSMTPEnhancedCode& enhancedCode,
                    std::u16string message);
  const char16_t* ClassName() const noexcept override { return u"EIdSMTPReplyError"; }
  const TIdSMTPEnhancedCode& EnhancedCode() const noexcept { return FEnhancedCode; }

 private:
  TIdSMTPEnhancedCode FEnhancedCode;
};

class TIdReplySMTP : public TIdReplyRFC {
 public:
  static const TIdReplyClass& Class();

  const TIdSMTPEnhancedCode& EnhancedCode() const { return FEnhancedCode; }
  TIdSMTPEnhancedCode& EnhancedCode() { return FEnhancedCode; }

  void Clear() override;
  // Code from the first line ("250-" counts as "250"); each line that starts with an enhanced
  // code sets it, the last one wins; text lines without the code.
  void DoSetFormattedReply(const TStrings& lines) override;
  TStrings GetFormattedReplyStrings() const override;
  [[noreturn]] void RaiseReplyError() const override;
  void Assign(const TIdReply& source) override;
  const TIdReplyClass& ClassType() const override { return Class(); }

 private:
  TIdSMTPEnhancedCode FEnhancedCode;
};
