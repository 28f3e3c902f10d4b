// Reply code storage and the generic parts of a reply object.
#include "smtp/IdReply.h"

namespace {

const char16_t kInvalidReplyCode[] = u"リプライ コードが不正です: %s";

}  // namespace

TIdReply::TIdReply() = default;
TIdReply::~TIdReply() = default;

void TIdReply::SetCode(std::u16string_view code) {
  if (code == code_) return;
  if (!CheckIfCodeIsValid(code)) {
    throw EIdException(Format(kInvalidReplyCode, {code}));
  }
  Clear();
  code_ = std::u16string(code);
}

int32_t TIdReply::NumericCode() const { return StrToIntDef(Trim(code_), 0); }

void TIdReply::SetNumericCode(int32_t code) { SetCode(IntToStr(code)); }

TStrings TIdReply::GetFormattedReplyStrings() const {
  TStrings out;
  out.Assign(text_);
  return out;
}

bool TIdReply::CheckIfCodeIsValid(std::u16string_view) const { return true; }

TStrings TIdReply::GetFormattedReply() const { return GetFormattedReplyStrings(); }

void TIdReply::DoSetFormattedReply(const TStrings& lines) {
  Clear();
  text_.Assign(lines);
}

void TIdReply::Clear() {
  text_.Clear();
  code_.clear();
}

bool TIdReply::IsEndMarker(std::u16string_view) { return false; }

bool TIdReply::ReplyExists() const { return !code_.empty(); }

void TIdReply::SetReply(int32_t code, std::u16string_view text) {
  SetNumericCode(code);
  text_.SetText(text);
}

void TIdReply::SetReply(std::u16string_view code, std::u16string_view text) {
  SetCode(code);
  text_.SetText(text);
}

void TIdReply::Assign(const TIdReply& source) {
  if (&source == this) return;
  Clear();
  code_ = source.code_;
  text_.Assign(source.text_);
}
