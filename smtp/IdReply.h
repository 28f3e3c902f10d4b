// SPDX-License-Identifier: MIT
// Reply objects of a line-based protocol: a reply code, its text lines, and the class information
// (creation, end of a multi-line reply) that a command channel needs to read one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/LineList.h"
#include "transport/IdException.h"

DECLARE_EXCEPTION_CLASS(EIdReplyError, EIdException);

class TIdReply;

// The class of a reply object, as a value: the command channel chooses one at construction and
// then creates its reply objects from it and asks it, line by line, whether a reply has ended.
struct TIdReplyClass {
  const char16_t* name;
  std::unique_ptr<TIdReply> (*create)();
  bool (*isEndMarker)(std::u16string_view line);

  std::unique_ptr<TIdReply> Create() const { return create(); }
  bool IsEndMarker(std::u16string_view line) const { return isEndMarker(line); }
};

// One server reply: code (text, "" when none) and text lines without code and separator.
// A connection keeps one reply object and reuses it; every new reply replaces it completely.
class TIdReply {
 public:
  TIdReply();
  TIdReply(const TIdReply&) = delete;
  TIdReply& operator=(const TIdReply&) = delete;
  virtual ~TIdReply();

  const std::u16string& Code() const { return FCode; }
  // Stores a new code. An unchanged code does nothing; a code that CheckIfCodeIsValid refuses
  // raises EIdException "リプライ コードが不正です: <code>"; a valid one clears the reply first.
  void SetCode(std::u16string_view code);
  // Integer value of the trimmed code, 0 when it does not read as an integer.
  int32_t NumericCode() const;
  void SetNumericCode(int32_t code);

  const TStrings& Text() const { return FText; }
  TStrings& Text() { return FText; }
  void SetText(const TStrings& lines) { FText.Assign(lines); }

  // Replaces the whole reply with the parse of the lines, given in arrival order.
  void SetFormattedReply(const TStrings& lines) { DoSetFormattedReply(lines); }
  TStrings FormattedReply() const { return GetFormattedReply(); }

  // Wire lines of the reply (the server direction).
  virtual TStrings GetFormattedReplyStrings() const;
  virtual bool CheckIfCodeIsValid(std::u16string_view code) const;
  virtual TStrings GetFormattedReply() const;
  virtual void DoSetFormattedReply(const TStrings& lines);
  // Empties Text and Code (and whatever a derived reply adds).
  virtual void Clear();
  // Whether the line alone ends a reply; a bare reply knows no multi-line form.
  static bool IsEndMarker(std::u16string_view line);
  // Raises the exception that stands for this reply; never returns.
  [[noreturn]] virtual void RaiseReplyError() const = 0;
  virtual bool ReplyExists() const;
  virtual void SetReply(int32_t code, std::u16string_view text);
  virtual void SetReply(std::u16string_view code, std::u16string_view text);
  // Copies code and text (and what a derived reply adds) from another reply.
  virtual void Assign(const TIdReply& source);
  virtual const TIdReplyClass& ClassType() const = 0;

 private:
  std::u16string FCode;
  TStrings FText;
};
