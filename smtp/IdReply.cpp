// SPDX-License-Identifier: MIT
// Reply code storage and the generic parts of a reply object.
#include "smtp/IdReply.h"

namespace {

const char16_t kInvalidReplyCode[] = u"リプライ コードが不正です: %s";

}  // namespace

TIdReply::TIdReply() = default;
TIdReply::~TIdReply() = default;

void TIdReply::SetCode(std::u16string_view code) {
  // An unchanged code returns before validation and before Clear, so setting the same code again
  // keeps the current text lines.
  if (code == FCode) return;
  if (!CheckIfCodeIsValid(code)) {
    throw EIdException(Format(kInvalidReplyCode, {code}));
  }
  // Clear runs only after the check passes, so a refused code leaves the old code and text in
  // place; Clear is virtual, so a derived reply's extra state is reset here too.
  Clear();
  FCode = std::u16string(code);
}

// For example " 250" trims to "250" and gives 250; "" or "25x" gives 0.
int32_t TIdReply::NumericCode() const { return StrToIntDef(Trim(FCode), 0); }

void TIdReply::SetNumericCode(int32_t code) { SetCode(IntToStr(code)); }

TStrings TIdReply::GetFormattedReplyStrings() const {
  TStrings out;
  out.Assign(FText);
  return out;
}

bool TIdReply::CheckIfCodeIsValid(std::u16string_view) const { return true; }

TStrings TIdReply::GetFormattedReply() const { return GetFormattedReplyStrings(); }

void TIdReply::DoSetFormattedReply(const TStrings& lines) {
  Clear();
  FText.Assign(lines);
}

void TIdReply::Clear() {
  FText.Clear();
  FCode.clear();
}

bool TIdReply::IsEndMarker(std::u16string_view) { return false; }

bool TIdReply::ReplyExists() const { return !FCode.empty(); }

void TIdReply::SetReply(int32_t code, std::u16string_view text) {
  SetNumericCode(code);
  // The code is set first because a changed code clears the reply; text set before it would be
  // wiped.
  FText.SetText(text);
}

void TIdReply::SetReply(std::u16string_view code, std::u16string_view text) {
  SetCode(code);
  FText.SetText(text);
}

void TIdReply::Assign(const TIdReply& source) {
  // Without this guard Clear would empty the source before it is copied.
  if (&source == this) return;
  Clear();
  FCode = source.FCode;
  FText.Assign(source.FText);
}
