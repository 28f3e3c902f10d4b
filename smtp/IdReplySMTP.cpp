// SPDX-License-Identifier: MIT
// SMTP reply parsing and the enhanced status code.
#include "smtp/IdReplySMTP.h"

namespace {

const char16_t kInvalidReplyString[] = u"Invalid Reply String.";
const char16_t kInvalidReplyClass[] = u"Invalid Reply Class.";

std::unique_ptr<TIdReply> CreateReplySMTP() { return std::make_unique<TIdReplySMTP>(); }

// The first word of a text: everything before its first space, or the whole text.
std::u16string_view FirstWord(std::u16string_view text) { return text.substr(0, text.find(u' ')); }

// The parts are views into the caller's text and are valid only while that text lives.
struct CodeParts {
  std::u16string_view statusClass, subject, details;
};

// "c.s.d": the class part up to the first dot, the subject up to the next, the rest as details.
CodeParts SplitCode(std::u16string_view word) {
  CodeParts parts;
  const size_t first = word.find(u'.');
  parts.statusClass = word.substr(0, first);
  // Without a dot only the class part is set, so "5" gives an empty subject and empty details.
  if (first == std::u16string_view::npos) return parts;
  const std::u16string_view rest = word.substr(first + 1);
  const size_t second = rest.find(u'.');
  parts.subject = rest.substr(0, second);
  if (second != std::u16string_view::npos) parts.details = rest.substr(second + 1);
  return parts;
}

bool ReadsAsInteger(std::u16string_view s) {
  int32_t value;
  // An empty part is refused before TryStrToInt is asked.
  return !s.empty() && TryStrToInt(s, value);
}

// A part that does not read as an integer becomes 0.
uint32_t NumberOrZero(std::u16string_view s) { return static_cast<uint32_t>(StrToIntDef(s, 0)); }

}  // namespace

void TIdSMTPEnhancedCode::SetStatusClass(uint32_t value) {
  // Only the class is checked; subject and details are stored as given.
  if (value != 2 && value != 4 && value != 5) throw EIdSMTPReplyInvalidClass(kInvalidReplyClass);
  FStatusClass = value;
}

void TIdSMTPEnhancedCode::SetAvailable(bool value) {
  if (value == FAvailable) return;
  FAvailable = value;
  // The reset happens only on a change to false, so an already unavailable code keeps its numbers.
  if (!value) {
    FStatusClass = 2;
    FSubject = 0;
    FDetails = 0;
  }
}

std::u16string TIdSMTPEnhancedCode::ReplyAsStr() const {
  if (!FAvailable) return {};
  return IntToStr(FStatusClass) + u"." + IntToStr(FSubject) + u"." + IntToStr(FDetails);
}

void TIdSMTPEnhancedCode::SetReplyAsStr(std::u16string_view text) {
  if (!IsValidReplyCode(text)) throw EIdSMTPReplyInvalidReplyString(kInvalidReplyString);
  const std::u16string_view word = FirstWord(text);
  if (word.empty()) {
    // A bare code line carries no enhanced code; the numbers of an earlier line stay as they are.
    FAvailable = false;
    return;
  }
  const CodeParts parts = SplitCode(word);
  // "5.7.8" gives class 5, subject 7, details 8; the class is stored directly, without
  // SetStatusClass.
  FStatusClass = NumberOrZero(parts.statusClass);
  FSubject = NumberOrZero(parts.subject);
  FDetails = NumberOrZero(parts.details);
  FAvailable = true;
}

bool TIdSMTPEnhancedCode::IsValidReplyCode(std::u16string_view text) {
  if (Trim(text).empty()) return true;
  const CodeParts parts = SplitCode(FirstWord(text));
  if (parts.statusClass.empty()) return false;
  const char16_t c = parts.statusClass[0];
  // Only the first character of the class is tested: "4.2.0" passes, "3.1.1" fails.
  if (c != u'2' && c != u'4' && c != u'5') return false;
  return ReadsAsInteger(parts.subject) && ReadsAsInteger(parts.details);
}

void TIdSMTPEnhancedCode::Assign(const TIdSMTPEnhancedCode& source) {
  SetStatusClass(source.FStatusClass);
  FSubject = source.FSubject;
  FDetails = source.FDetails;
  // Availability goes last: copying an unavailable code onto an available one resets the numbers
  // just copied to 2, 0, 0.
  SetAvailable(source.FAvailable);
}

void TIdSMTPEnhancedCode::Clear() {
  FStatusClass = 2;
  FSubject = 0;
  FDetails = 0;
  FAvailable = false;
}

EIdSMTPReplyError::EIdSMTPReplyError(int32_t errorCode, const TIdSMTPEnhancedCode& enhancedCode,
                                     std::u16string message)
    : EIdReplyRFCError(errorCode, std::move(message)) {
  FEnhancedCode.Assign(enhancedCode);
}

const TIdReplyClass& TIdReplySMTP::Class() {
  // SMTP replies end on the same line rule as the other three-digit replies.
  static const TIdReplyClass cls{u"TIdReplySMTP", &CreateReplySMTP, &TIdReplyRFC::IsEndMarker};
  return cls;
}

void TIdReplySMTP::Clear() {
  TIdReplyRFC::Clear();
  FEnhancedCode.Clear();
}

void TIdReplySMTP::DoSetFormattedReply(const TStrings& lines) {
  Clear();
  if (lines.Count() == 0) return;
  std::u16string code = Trim(std::u16string_view(lines[0]).substr(0, 4));
  if (code.size() == 4 && code[3] == u'-') code.resize(3);
  // A changed code calls the virtual Clear again, which also resets the enhanced code, so this has
  // to come before the loop that fills it.
  SetCode(code);
  for (const std::u16string& line : lines.Lines()) {
    std::u16string_view text;
    if (line.size() > 4) text = std::u16string_view(line).substr(4);
    // A blank text passes the check and, through an empty word, marks the code unavailable; a text
    // whose first word is no code keeps what earlier lines set.
    if (TIdSMTPEnhancedCode::IsValidReplyCode(text)) {
      const std::u16string_view word = FirstWord(text);
      FEnhancedCode.SetReplyAsStr(word);
      // The word and the one space after it belong to the code, not to the text.
      text.remove_prefix(std::min(text.size(), word.size() + 1));
    }
    Text().Add(std::u16string(text));
  }
}

TStrings TIdReplySMTP::GetFormattedReplyStrings() const {
  if (!FEnhancedCode.Available()) return FormatLines({});
  // The code goes before every line's text: "535-5.7.8 a", then "535 5.7.8 b".
  return FormatLines(FEnhancedCode.ReplyAsStr() + u" ");
}

void TIdReplySMTP::RaiseReplyError() const {
  throw EIdSMTPReplyError(NumericCode(), FEnhancedCode, ErrorMessage());
}

void TIdReplySMTP::Assign(const TIdReply& source) {
  TIdReplyRFC::Assign(source);
  // The base Assign runs the virtual Clear, so a source that is not an SMTP reply leaves the
  // enhanced code in its cleared state.
  if (const auto* smtp = dynamic_cast<const TIdReplySMTP*>(&source)) {
    // Plain member copy, so the class check in SetStatusClass is not applied here.
    FEnhancedCode = smtp->FEnhancedCode;
  }
}
