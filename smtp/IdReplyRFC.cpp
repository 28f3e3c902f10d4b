// SPDX-License-Identifier: MIT
// Three-digit reply rules.
#include "smtp/IdReplyRFC.h"

namespace {

std::unique_ptr<TIdReply> CreateReplyRFC() { return std::make_unique<TIdReplyRFC>(); }

}  // namespace

const TIdReplyClass& TIdReplyRFC::Class() {
  // Built once on first call; every TIdReplyRFC returns this same record from ClassType.
  static const TIdReplyClass cls{u"TIdReplyRFC", &CreateReplyRFC, &TIdReplyRFC::IsEndMarker};
  return cls;
}

bool TIdReplyRFC::IsEndMarker(std::u16string_view line) {
  // "250-SIZE" has '-' as its 4th character and continues the reply; "250 OK" ends it, and so does
  // a bare "250".
  return line.size() < 4 || line[3] == u' ';
}

bool TIdReplyRFC::CheckIfCodeIsValid(std::u16string_view code) const {
  const std::u16string trimmed = Trim(code);
  // A blank code passes so that the empty code of a cleared reply stays a valid value.
  if (trimmed.empty()) return true;
  // Text that is not an integer reads as 0 and is refused, as is "099" or "1000".
  const int32_t value = StrToIntDef(trimmed, 0);
  return value >= 100 && value <= 999;
}

void TIdReplyRFC::DoSetFormattedReply(const TStrings& lines) {
  Clear();
  if (lines.Count() == 0) return;
  // Only the first line's code is kept; the codes of later lines are not compared. For "250-SIZE
  // 100" the code is "250" and the text "SIZE 100"; a line of 4 characters or fewer adds an empty
  // text line.
  SetCode(Trim(std::u16string_view(lines[0]).substr(0, 3)));
  for (const std::u16string& line : lines.Lines()) {
    Text().Add(line.size() > 4 ? line.substr(4) : std::u16string());
  }
}

TStrings TIdReplyRFC::FormatLines(std::u16string_view prefix) const {
  TStrings out;
  if (Code().empty()) return out;
  const int count = Text().Count();
  if (count == 0) {
    out.Add(Code());
    return out;
  }
  for (int i = 0; i < count; ++i) {
    std::u16string line = Code();
    // Every line but the last gets '-', the last a space, so text lines "A" and "B" under code 250
    // become "250-A" and "250 B".
    line += (i + 1 < count) ? u'-' : u' ';
    line += prefix;
    line += Text()[i];
    out.Add(line);
  }
  return out;
}

TStrings TIdReplyRFC::GetFormattedReplyStrings() const { return FormatLines({}); }

void TIdReplyRFC::RaiseReplyError() const { throw EIdReplyRFCError(NumericCode(), ErrorMessage()); }
