// SPDX-License-Identifier: MIT
// Header lists: a string list in which each entry is one physical header line ("Name: value",
// or a continuation line starting with a blank), with folding of long values, unfolding on
// read and "; name=value" parameters.
#pragma once

#include <string>
#include <string_view>

#include "base/LineList.h"

// How parameter values are quoted; each type has its own set of characters that force quotes.
enum TIdHeaderQuotingType { QuotePlain, QuoteRFC822, QuoteMIME, QuoteHTTP };

class TIdHeaderList : public TStrings {
 public:
  explicit TIdHeaderList(TIdHeaderQuotingType quoteType = QuoteRFC822);
  ~TIdHeaderList() override;

  // Written between name and value; the name of an entry is the text before its first ":".
  std::u16string NameValueSeparator = u": ";
  bool FoldLines = true;
  bool UnfoldLines = true;
  int FoldLength;
  TIdHeaderQuotingType QuoteType;

  // The name of entry index: the text before its first ":" (trailing blanks dropped); empty
  // when the entry has no colon. Continuation lines keep their leading blank, so they never
  // match a header name.
  std::u16string GetName(int index) const;
  // Index of the first entry whose name equals name ignoring case; -1 when none.
  int IndexOfName(std::u16string_view name) const;
  // The value of the named header, its continuation lines joined with single spaces; empty
  // when the header is absent.
  std::u16string GetValue(std::u16string_view name) const;
  // Replaces the named header in place (appending it when absent), folded into lines of at
  // most FoldLength columns where the value allows; an empty value removes the header.
  void SetValue(std::u16string_view name, std::u16string_view value);
  // One parameter of the named header; empty when either is absent.
  std::u16string GetParam(std::u16string_view name, std::u16string_view param) const;
  // Sets (or, with an empty value, removes) one parameter of the named header. Content-Type
  // and Content-Disposition use MIME quoting, every other header the list's own.
  void SetParam(std::u16string_view name, std::u16string_view param, std::u16string_view value);
  // Splits one header line into folded entries appended to list: wrapped at FoldLength, cut at
  // every line break, trailing blanks removed; every entry after the first is a continuation
  // line.
  void FoldLineToList(std::u16string_view line, TStrings& list) const;
};

// Wraps text at column maxCol: the line is broken after the last break character seen outside
// double quotes (or after the next one when none came yet), and breakStr is inserted. A
// CR LF + space already in the text always ends a line; a break that would leave at most one
// character for the next line is not made.
std::u16string WrapText(std::u16string_view text, std::u16string_view breakStr,
                        std::u16string_view breakChars, int maxCol);

// The part of a header value before its first ";", trimmed.
std::u16string ExtractHeaderItem(std::u16string_view value);
// The value of parameter subItem of a header value (unquoted); empty when absent.
std::u16string ExtractHeaderSubItem(std::u16string_view value, std::u16string_view subItem,
                                    TIdHeaderQuotingType quoteType);
// The header value with parameter subItem set to newValue (appended when absent), or removed
// when newValue is blank; oldValue receives the parameter's previous value.
std::u16string ReplaceHeaderSubItem(std::u16string_view value, std::u16string_view subItem,
                                    std::u16string_view newValue, TIdHeaderQuotingType quoteType,
                                    std::u16string& oldValue);
std::u16string ReplaceHeaderSubItem(std::u16string_view value, std::u16string_view subItem,
                                    std::u16string_view newValue, TIdHeaderQuotingType quoteType);
