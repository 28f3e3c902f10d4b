// SPDX-License-Identifier: MIT
// The mail message and its header generation.
#include "mail/IdMessage.h"

#include <cstdlib>
#include <random>

#include "base/SysUtils.h"
#include "mail/IdCoderHeader.h"

namespace {

// Only the media type before the first ";" is trimmed and tested for a "text/" prefix, so
// "text/html; charset=utf-8" counts as text and "application/pdf" does not.
bool IsTextType(std::u16string_view contentType) {
  return StartsText(u"text/", Trim(contentType.substr(0, contentType.find(u';'))));
}

std::u16string NewBoundary() {
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::random_device rd;
  // Two random_device draws fill the 64-bit seed: the first is shifted into the high half and the
  // second is XORed in.
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::u16string b = u"=_NextPart_";
  // Each digit takes the low four bits of one draw, so the boundary is always the 11-character
  // prefix plus 24 hex digits, 35 characters in all.
  for (int i = 0; i < 24; ++i) b += digits[rng() & 15];
  return b;
}

// Newsgroups as comma-separated text, quoting names that hold a comma, blank or quote.
std::u16string CommaText(const TStrings& list) {
  std::u16string r;
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) r += u',';
    const std::u16string_view s = list.View(i);
    if (s.find_first_of(u", \t\"") == std::u16string_view::npos) {
      r += s;
    } else {
      r += u'"';
      for (char16_t c : s) {
        // A quote inside a quoted name is doubled, so the name a"b goes out as "a""b".
        if (c == u'"') r += u'"';
        r += c;
      }
      r += u'"';
    }
  }
  return r;
}

}  // namespace

TIdMessagePart::~TIdMessagePart() = default;

TIdMessagePart& TIdMessageParts::Items(int index) const {
  // Indexes outside 0..Count()-1 throw instead of reaching the vector.
  if (index < 0 || index >= Count()) throw EArgumentException(u"List index out of bounds");
  return *FItems[static_cast<size_t>(index)];
}

TIdMessagePart& TIdMessageParts::Add() {
  // Each part lives in its own heap object, so a reference returned here or by Items stays valid
  // when later Adds grow the vector; Clear ends it.
  FItems.push_back(std::make_unique<TIdMessagePart>());
  return *FItems.back();
}

std::u16string EnsureMsgIDBrackets(std::u16string_view value) {
  // "abc" becomes "<abc>", "<abc" becomes "<abc>", and an already bracketed value is copied
  // unchanged.
  if (value.empty()) return {};
  std::u16string r(value);
  if (r.front() != u'<') r.insert(r.begin(), u'<');
  if (r.back() != u'>') r += u'>';
  return r;
}

std::u16string LocalDateTimeToGMT(TDateTime value, bool useGMTStr) {
  static const char16_t* const kDays[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  static const char16_t* const kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                            u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  const TDateTimeParts t = DecodeDateTime(value);
  const std::u16string time = Format(u"%0.2d:%0.2d:%0.2d", {t.Hour, t.Minute, t.Second});
  // The offset is the one in force now. An offset of -19800 s gives a = 19800, 19800/3600 = 5 and
  // 19800/60%60 = 30, so "-0530"; leftover seconds are dropped.
  const int32_t offset = LocalUtcOffsetSeconds();
  std::u16string zone;
  if (useGMTStr && offset == 0) {
    zone = u"GMT";
  } else {
    const int32_t a = std::abs(offset);
    zone = (offset < 0 ? u"-" : u"+") + Format(u"%0.2d%0.2d", {a / 3600, a / 60 % 60});
  }
  // kDays is indexed from 0 for Sunday and kMonths by the 1-based month minus one.
  return Format(u"%s, %d %s %d %s %s",
                {kDays[t.DayOfWeek], t.Day, kMonths[t.Month - 1], t.Year, time, zone});
}

std::u16string DefaultCharsetForLocale(std::string_view localeName) {
  // The language runs up to the first "_" or "-", and the territory is everything after that
  // separator. "zh-Hans-CN" gives "zh" and "Hans-CN", while plain "zh" gives an empty territory.
  const std::string_view language = localeName.substr(0, localeName.find_first_of("_-"));
  const std::string_view territory =
      language.size() < localeName.size() ? localeName.substr(language.size() + 1) : "";
  if (language == "ja") return u"ISO-2022-JP";
  if (language == "ko") return u"csEUCKR";
  if (language == "ru") return u"KOI8-R";
  if (language == "uk") return u"windows-1251";
  if (language == "zh") {
    // Simplified Chinese is written in mainland China and Singapore.
    const std::string_view region = territory.substr(0, territory.find_first_of("_-"));
    if (region == "CN" || region == "SG" || region == "Hans") return u"GB2312";
    return u"Big5";
  }
  return u"UTF-8";
}

TIdMessage::TIdMessage(TComponent* owner) : TIdComponent(owner) {}

TIdMessage::~TIdMessage() = default;

void TIdMessage::InitComponent() {
  TIdComponent::InitComponent();
  NoDecode = false;
  // Clear runs ClearHeader, which also sets the encoding to meDefault.
  Clear();
  SetEncoding(meDefault);
}

void TIdMessage::Clear() {
  ClearHeader();
  ClearBody();
}

void TIdMessage::ClearBody() {
  FMessageParts.Clear();
  FBody.Clear();
}

void TIdMessage::ClearHeader() {
  FCCList.Clear();
  FBccList.Clear();
  FFromList.Clear();
  FNewsGroups.Clear();
  FReplyTo.Clear();
  FRecipients.Clear();
  FHeaders.Clear();
  FExtraHeaders.Clear();
  FLastGeneratedHeaders.Clear();
  FMIMEBoundary.clear();
  FDate = 0;
  FOrganization.clear();
  FReferences.clear();
  FSubject.clear();
  FContentType.clear();
  FCharSet.clear();
  FContentTransferEncoding.clear();
  FContentDisposition.clear();
  FMsgId.clear();
  FInReplyTo.clear();
  // NoEncode and NoDecode are not reset here; ConvertPreamble, SavingToFile and
  // IsMsgSinglePartMime are.
  FPriority = mpNormal;
  FReceiptRecipient.SetText(u"");
  FSender.SetText(u"");
  SetEncoding(meDefault);
  ConvertPreamble = true;
  SavingToFile = false;
  IsMsgSinglePartMime = false;
}

void TIdMessage::SetEncoding(TIdMessageEncoding v) {
  FEncoding = v;
  // Both meDefault and mePlainText give "UUE".
  FAttachmentEncoding = v == meMIME ? u"MIME" : u"UUE";
}

void TIdMessage::SetContentType(std::u16string_view value) {
  if (value.empty()) {
    FContentType = u"text/plain";
    FCharSet = u"us-ascii";
    return;
  }
  std::u16string found;
  // The charset parameter is removed from the stored type, and its value, if any, comes back in
  // found.
  FContentType = ReplaceHeaderSubItem(value, u"charset", u"", QuoteMIME, found);
  // A stored charset survives a type without one. Setting "text/html; charset=utf-8" and then
  // "text/plain" keeps "utf-8".
  if (found.empty() && FCharSet.empty() && IsTextType(FContentType)) found = u"us-ascii";
  if (!found.empty()) FCharSet = found;
}

void TIdMessage::SetMsgId(std::u16string_view v) { FMsgId = EnsureMsgIDBrackets(v); }
std::u16string TIdMessage::InReplyTo() const { return EnsureMsgIDBrackets(FInReplyTo); }
void TIdMessage::SetInReplyTo(std::u16string_view v) { FInReplyTo = EnsureMsgIDBrackets(v); }

TIdEMailAddressItem& TIdMessage::From() {
  if (FFromList.Count() == 0) FFromList.Add();
  return FFromList[0];
}

bool TIdMessage::IsBodyEmpty() const {
  // A body held as UTF-8 is read in its bytes, not widened: a byte of a sequence is no blank.
  if (FBody.HoldsUtf8()) {
    // Each byte is tested against the four blank characters.
    for (const char c : FBody.HeldUtf8())
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ') return false;
    return true;
  }
  for (const std::u16string_view line : FBody.LineViews())
    for (char16_t c : line)
      if (c != u'\t' && c != u'\n' && c != u'\r' && c != u' ') return false;
  return true;
}

void TIdMessage::InitializeISO(char16_t& VHeaderEncoding, std::u16string& VCharSet) {
  VHeaderEncoding = u'B';
  VCharSet = DefaultCharsetForLocale(SystemLocaleName());
  // The hook sees the defaults and may replace either one.
  if (OnInitializeISO) OnInitializeISO(VHeaderEncoding, VCharSet);
}

void TIdMessage::GenerateHeader() {
  const int partCount = FMessageParts.Count();
  // The choice is written back, so later calls see meMIME or mePlainText and no longer follow the
  // part count.
  if (FEncoding == meDefault) SetEncoding(partCount > 0 ? meMIME : mePlainText);

  if (partCount > 0) {
    for (int i = 0; i < partCount; ++i) {
      TIdMessagePart& part = FMessageParts.Items(i);
      if (FEncoding == meMIME) {
        const std::u16string cte = ExtractHeaderItem(part.ContentTransferEncoding);
        // In MIME, a part whose transfer encoding is not one of these five is rewritten to base64.
        if (!(SameText(cte, u"7bit") || SameText(cte, u"8bit") || SameText(cte, u"binary") ||
              SameText(cte, u"base64") || SameText(cte, u"quoted-printable")))
          part.ContentTransferEncoding = u"base64";
      }
    }
    const std::u16string cte = ExtractHeaderItem(FContentTransferEncoding);
    // With parts, the top-level transfer encoding may only be an identity one; base64,
    // quoted-printable or anything else is dropped.
    if (!(SameText(cte, u"7bit") || SameText(cte, u"8bit") || SameText(cte, u"binary")))
      FContentTransferEncoding.clear();
  }
  if (FEncoding == meMIME) {
    // Each call appends a fresh boundary, and only the newest, back(), goes into the header.
    FMIMEBoundary.push_back(NewBoundary());
    if (FContentType.empty()) FContentType = partCount > 0 ? u"multipart/mixed" : u"text/plain";
  }

  char16_t he = u'B';
  std::u16string cs;
  InitializeISO(he, cs);

  TIdHeaderList& h = FLastGeneratedHeaders;
  h.Assign(FHeaders);
  // This is set only for MIME with exactly one part and a body that holds only blanks and line
  // breaks.
  IsMsgSinglePartMime = FEncoding == meMIME && partCount == 1 && IsBodyEmpty();

  h.SetValue(u"From", FFromList.Count() > 0 ? EncodeAddress(FFromList, he, cs, true) : u"");
  h.SetValue(u"Subject", EncodeHeader(FSubject, u"", he, cs));
  h.SetValue(u"To", EncodeAddress(FRecipients, he, cs));
  h.SetValue(u"Cc", EncodeAddress(FCCList, he, cs));
  // Bcc is only filled in when saving to a file; otherwise its value is empty.
  h.SetValue(u"Bcc", SavingToFile ? EncodeAddress(FBccList, he, cs) : u"");
  h.SetValue(u"Newsgroups", CommaText(FNewsGroups));

  // An unset charset defaults to "us-ascii" only for textual types.
  const std::u16string charset =
      !FCharSet.empty() ? FCharSet : (IsTextType(FContentType) ? u"us-ascii" : u"");
  if (FEncoding == meMIME) {
    if (IsMsgSinglePartMime) {
      h.SetValue(u"MIME-Version", u"1.0");
      // In the single-part case the top-level content fields are set empty rather than taken from
      // the message.
      h.SetValue(u"Content-Type", u"");
      h.SetValue(u"Content-Transfer-Encoding", u"");
      h.SetValue(u"Content-Disposition", u"");
    } else {
      if (!FContentType.empty()) {
        h.SetValue(u"Content-Type", FContentType);
        h.SetParam(u"Content-Type", u"charset", charset);
        // The boundary parameter is added only when parts exist.
        if (partCount > 0 && !FMIMEBoundary.empty())
          h.SetParam(u"Content-Type", u"boundary", FMIMEBoundary.back());
      }
      h.SetValue(u"MIME-Version", u"1.0");
      h.SetValue(u"Content-Transfer-Encoding", FContentTransferEncoding);
    }
  } else {
    h.SetValue(u"Content-Type", FContentType);
    h.SetParam(u"Content-Type", u"charset", charset);
    h.SetValue(u"Content-Transfer-Encoding", FContentTransferEncoding);
  }

  h.SetValue(u"Sender", FSender.IsEmpty() ? u"" : EncodeAddressItem(FSender, he, cs));
  h.SetValue(u"Reply-To", EncodeAddress(FReplyTo, he, cs));
  h.SetValue(u"Organization", EncodeHeader(FOrganization, u"", he, cs));
  const std::u16string receipt =
      FReceiptRecipient.IsEmpty() ? u"" : EncodeAddressItem(FReceiptRecipient, he, cs);
  h.SetValue(u"Disposition-Notification-To", receipt);
  h.SetValue(u"Return-Receipt-To", receipt);
  h.SetValue(u"References", FReferences);
  // A Date of 0 means the local time at generation.
  h.SetValue(u"Date", LocalDateTimeToGMT(FDate == 0 ? Now() : FDate));

  // These tables are indexed by the enum value, mpHighest = 0 through mpLowest = 4. mpNormal picks
  // the empty entries, and both ends of the scale repeat their neighbour's word.
  static const char16_t* const kPriority[] = {u"urgent", u"urgent", u"", u"non-urgent",
                                              u"non-urgent"};
  static const char16_t* const kXPriority[] = {u"1", u"2", u"", u"4", u"5"};
  static const char16_t* const kImportance[] = {u"high", u"high", u"", u"low", u"low"};
  h.SetValue(u"Priority", kPriority[FPriority]);
  h.SetValue(u"X-Priority", kXPriority[FPriority]);
  h.SetValue(u"Importance", kImportance[FPriority]);

  h.SetValue(u"Message-ID", FMsgId);
  h.SetValue(u"In-Reply-To", InReplyTo());

  // Extra headers are appended after all generated ones and are not merged by name.
  if (FExtraHeaders.Count() > 0) h.AddStrings(FExtraHeaders);
}
