// SPDX-License-Identifier: MIT
// Three-digit replies of the RFC protocols (SMTP, FTP, POP3 style): code rule, end of a
// multi-line reply and the reply error with its numeric code.
#pragma once

#include "smtp/IdReply.h"

// Raised for a reply whose code the caller did not allow; the message is the reply text.
class EIdReplyRFCError : public EIdReplyError {
 public:
  EIdReplyRFCError(int32_t errorCode, std::u16string message)
      : EIdReplyError(std::move(message)), FErrorCode(errorCode) {}
  const char16_t* ClassName() const noexcept override { return u"EIdReplyRFCError"; }
  int32_t ErrorCode() const noexcept { return FErrorCode; }

 private:
  int32_t FErrorCode;
};

class TIdReplyRFC : public TIdReply {
 public:
  static const TIdReplyClass& Class();
  // A line ends a reply when it has fewer than 4 characters or a space as its 4th.
  static bool IsEndMarker(std::u16string_view line);

  // 100 to 999, or blank.
  bool CheckIfCodeIsValid(std::u16string_view code) const override;
  // Code from the first 3 characters of the first line, text from the 5th character of each.
  void DoSetFormattedReply(const TStrings& lines) override;
  TStrings GetFormattedReplyStrings() const override;
  [[noreturn]] void RaiseReplyError() const override;
  const TIdReplyClass& ClassType() const override { return Class(); }

 protected:
  // Reply text as the error message: every line followed by CR LF.
  std::u16string ErrorMessage() const { return Text().GetTextStr(); }
  // Wire lines "<code>-<line>" ... "<code> <line>"; the prefix goes before every line's text.
  TStrings FormatLines(std::u16string_view prefix) const;
};
