// SPDX-License-Identifier: MIT
#include "mail/IdMessage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "report/Unit_Mail.h"
#include "support/ScopedEnv.h"

namespace {

// Concatenates n copies of s; below it repeats "44GC", the base64 of one hiragana character's
// three UTF-8 bytes.
std::u16string Rep(std::u16string_view s, int n) {
  std::u16string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Each test gets a fresh message, with TZ and LC_ALL set through ScopedEnv. JST-9 is nine hours
// ahead of UTC, which gives the +0900 in the expected Date lines.
class TIdMessageTest : public testing::Test {
 protected:
  std::unique_ptr<TIdMessage> msg = MakeComponent<TIdMessage>();
  ScopedEnv tz{"TZ", "JST-9"};
  ScopedEnv locale{"LC_ALL", "en_US.UTF-8"};

  // The message as the report sender builds it.
  void BuildReport() {
    // The date set below is 2026-12-08 20:53:46 local time, which appears as "Tue, 8 Dec 2026
    // 20:53:46 +0900".
    BuildReportMessage(*msg, u"RoZivedu3", u"reports@rozivedu3.example",
                       u"support@rozivedu3.example", u"RoZivedu3バグ報告",
                       u"<0123456789abcdef0123456789abcdef@rozivedu3.example>");
    msg->Body().SetText(u"abc");
    msg->SetDate(EncodeDateTime(2026, 12, 8, 20, 53, 46, 0));
  }
  // The generated lines are kept in LastGeneratedHeaders, apart from the message's own Headers
  // list.
  std::vector<std::u16string> Generate() {
    msg->GenerateHeader();
    return msg->LastGeneratedHeaders().Lines();
  }
};

TEST_F(TIdMessageTest, DefaultsAndClear) {
  EXPECT_EQ(msg->Encoding(), meDefault);
  EXPECT_EQ(msg->Priority(), mpNormal);
  EXPECT_TRUE(msg->ConvertPreamble);
  EXPECT_TRUE(msg->UseNowForDate());
  EXPECT_EQ(msg->FromList().Count(), 0);
  msg->From();
  msg->From().Name = u"x";
  // Reaching From through From() and naming it leaves exactly one entry in FromList.
  EXPECT_EQ(msg->FromList().Count(), 1);

  BuildReport();
  msg->SetPriority(mpLow);
  msg->SetMsgId(u"id");
  msg->Sender().SetText(u"s@x.y");
  // Generating resolves meDefault: afterwards Encoding is mePlainText and the attachment encoding
  // is "UUE".
  msg->GenerateHeader();
  EXPECT_EQ(msg->Encoding(), mePlainText);
  EXPECT_EQ(msg->AttachmentEncoding(), u"UUE");
  // Clear resets the encoding, priority, text fields, address lists, body and generated headers,
  // and UseNowForDate becomes true again.
  msg->Clear();
  EXPECT_EQ(msg->Encoding(), meDefault);
  EXPECT_EQ(msg->Priority(), mpNormal);
  for (const std::u16string* s : {&msg->Subject(), &msg->ContentType(), &msg->CharSet(),
                                  &msg->ContentTransferEncoding(), &msg->MsgId()})
    EXPECT_EQ(*s, u"");
  EXPECT_TRUE(msg->Sender().IsEmpty());
  EXPECT_EQ(msg->FromList().Count() + msg->Recipients().Count() + msg->Body().Count() +
                msg->LastGeneratedHeaders().Count(),
            0);
  EXPECT_TRUE(msg->UseNowForDate());
  msg->SetUseNowForDate(false);
  EXPECT_FALSE(msg->UseNowForDate());
  msg->SetEncoding(meMIME);
  // Switching to meMIME changes the attachment encoding to "MIME".
  EXPECT_EQ(msg->AttachmentEncoding(), u"MIME");
}

TEST_F(TIdMessageTest, ContentTypeKeepsCharsetApart) {
  struct Case {
    const char* what;
    const char16_t* charsetBefore;
    const char16_t* value;
    const char16_t* contentType;
    const char16_t* charset;
  };
  // A charset parameter in the value moves into CharSet, overriding a previous one, and is removed
  // from ContentType. A textual type with no charset gets us-ascii whatever its case; other types
  // get nothing, and an empty value becomes text/plain.
  const Case cases[] = {
      {"empty", u"", u"", u"text/plain", u"us-ascii"},
      {"charset parameter wins", u"UTF-8", u"text/plain; charset=ISO-8859-1", u"text/plain",
       u"ISO-8859-1"},
      {"quoted charset parameter", u"", u"text/plain; charset=\"koi8-r\"; format=flowed",
       u"text/plain; format=flowed", u"koi8-r"},
      {"existing charset kept", u"UTF-8", u"text/plain", u"text/plain", u"UTF-8"},
      {"textual type gets us-ascii", u"", u"Text/HTML", u"Text/HTML", u"us-ascii"},
      {"other types get nothing", u"", u"application/octet-stream", u"application/octet-stream",
       u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msg->SetCharSet(c.charsetBefore);
    msg->SetContentType(c.value);
    EXPECT_EQ(msg->ContentType(), c.contentType);
    EXPECT_EQ(msg->CharSet(), c.charset);
  }
  // The report sender's order: content type first, then the charset.
  msg->SetCharSet(u"");
  msg->SetContentType(u"text/plain");
  // Set after the content type, the charset is not replaced by the us-ascii default.
  msg->SetCharSet(u"UTF-8");
  EXPECT_EQ(msg->CharSet(), u"UTF-8");
}

TEST_F(TIdMessageTest, MessageIdBrackets) {
  // Message-ID and In-Reply-To add whichever angle bracket is missing; an empty value stays empty
  // and "<" becomes "<>".
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"abc", u"<abc>"},  {u"<abc>", u"<abc>"}, {u"", u""},
      {u"<abc", u"<abc>"}, {u"abc>", u"<abc>"},  {u"<", u"<>"},
  };
  for (const auto& [in, out] : cases) {
    msg->SetMsgId(in);
    EXPECT_EQ(msg->MsgId(), out);
    msg->SetInReplyTo(in);
    EXPECT_EQ(msg->InReplyTo(), out);
  }
}

TEST_F(TIdMessageTest, IsBodyEmpty) {
  EXPECT_TRUE(msg->IsBodyEmpty());
  // Blanks, tabs and line breaks alone still count as an empty body; one visible character makes
  // it non-empty.
  msg->Body().SetText(u" \t\r\n\r\n ");
  EXPECT_TRUE(msg->IsBodyEmpty());
  msg->Body().Add(u"  x");
  EXPECT_FALSE(msg->IsBodyEmpty());
}

// The header encoding is always 'B'. The charset follows the locale's language and territory: uk
// gives windows-1251, zh_SG GB2312, zh_HK Big5, and C, en_US and de_DE@euro fall back to UTF-8.
TEST_F(TIdMessageTest, InitializeISOFollowsTheLocaleLanguage) {
  const std::pair<const char*, const char16_t*> cases[] = {
      {"ja_JP.UTF-8", u"ISO-2022-JP"}, {"ko_KR.EUC-KR", u"csEUCKR"},
      {"ru_RU.KOI8-R", u"KOI8-R"},     {"uk_UA.UTF-8", u"windows-1251"},
      {"zh_CN.GB2312", u"GB2312"},     {"zh_SG.UTF-8", u"GB2312"},
      {"zh_TW.Big5", u"Big5"},         {"zh_HK.UTF-8", u"Big5"},
      {"en_US.UTF-8", u"UTF-8"},       {"C", u"UTF-8"},
      {"de_DE@euro", u"UTF-8"},
  };
  for (const auto& [loc, charset] : cases) {
    SCOPED_TRACE(loc);
    ScopedEnv env("LC_ALL", loc);
    char16_t he = u'?';
    std::u16string cs;
    msg->OnInitializeISO = nullptr;
    msg->InitializeISO(he, cs);
    EXPECT_EQ(he, u'B');
    EXPECT_EQ(cs, charset);
    // A handler that changes nothing leaves the locale's choice.
    int calls = 0;
    // The handler runs once after the locale's choice; since it changes nothing, that choice
    // stands.
    msg->OnInitializeISO = [&calls](char16_t&, std::u16string&) { ++calls; };
    msg->InitializeISO(he, cs);
    EXPECT_EQ(cs, charset);
    EXPECT_EQ(calls, 1);
  }
  ScopedEnv env("LC_ALL", "ja_JP.UTF-8");
  BuildReport();
  char16_t he = u'Q';
  std::u16string cs;
  // Under ja_JP the locale alone gives ISO-2022-JP; after BuildReport the result is UTF-8 and 'B',
  // although he started as 'Q'.
  msg->InitializeISO(he, cs);
  EXPECT_EQ(he, u'B');
  EXPECT_EQ(cs, u"UTF-8");
}

TEST_F(TIdMessageTest, ReportMessageHeaderLines) {
  ScopedEnv env("LC_ALL", "ja_JP.UTF-8");  // the handler overrides the locale's charset
  BuildReport();
  EXPECT_EQ(Generate(), (std::vector<std::u16string>{
                            u"From: \"RoZivedu3\" <reports@rozivedu3.example>",
                            u"Subject: =?UTF-8?B?Um9aaXZlZHUz44OQ44Kw5aCx5ZGK?=",
                            u"To: support@rozivedu3.example",
                            u"Content-Type: text/plain; charset=UTF-8",
                            u"Content-Transfer-Encoding: BASE64",
                            u"Date: Tue, 8 Dec 2026 20:53:46 +0900",
                            u"Message-ID: <0123456789abcdef0123456789abcdef@rozivedu3.example>",
                            u"MIME-Version: 1.0",
                        }));
  // Generating the report header leaves Encoding at mePlainText and does not mark the message as
  // single-part MIME.
  EXPECT_EQ(msg->Encoding(), mePlainText);
  EXPECT_FALSE(msg->IsMsgSinglePartMime);
}

TEST_F(TIdMessageTest, DateText) {
  struct Case {
    const char* tz;
    TDateTime date;
    const char16_t* text;
  };
  // POSIX TZ signs are inverted, so XST+5:30 is behind UTC and prints -0530. The 30 extra seconds
  // of XST-5:45:30 are dropped (+0545), and so are the 999 milliseconds.
  const Case cases[] = {
      {"JST-9", EncodeDateTime(2026, 12, 8, 20, 53, 46, 0), u"Tue, 8 Dec 2026 20:53:46 +0900"},
      {"XST+5:30", EncodeDateTime(2026, 3, 1, 9, 5, 7, 0), u"Sun, 1 Mar 2026 09:05:07 -0530"},
      {"UTC0", EncodeDateTime(2000, 2, 29, 0, 0, 0, 0), u"Tue, 29 Feb 2000 00:00:00 +0000"},
      {"XST-5:45:30", EncodeDateTime(1999, 12, 31, 23, 59, 59, 999),
       u"Fri, 31 Dec 1999 23:59:59 +0545"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(LocalDateTimeToGMT(c.date), c.text);
  }
  ScopedEnv env("TZ", "UTC0");
  // With true, the offset is written as "GMT" instead of a number.
  EXPECT_EQ(LocalDateTimeToGMT(EncodeDateTime(2000, 1, 1, 0, 0, 0, 0), true),
            u"Sat, 1 Jan 2000 00:00:00 GMT");
}

TEST_F(TIdMessageTest, DateOfZeroIsNow) {
  ScopedEnv env("TZ", "XST+5:30");
  const std::u16string before = LocalDateTimeToGMT(Now());
  msg->GenerateHeader();
  const std::u16string after = LocalDateTimeToGMT(Now());
  const std::u16string date = msg->LastGeneratedHeaders().GetValue(u"Date");
  // A Date of zero means the time of generation; either side of the bracket is accepted in case
  // the second ticks over.
  EXPECT_TRUE(date == before || date == after) << testing::PrintToString(date);
  EXPECT_EQ(date.substr(date.size() - 5), u"-0530");
  // The current time is only written to the header; the Date property stays zero.
  EXPECT_EQ(msg->Date(), 0);
}

TEST_F(TIdMessageTest, PriorityMessageIdAndOptionalHeaders) {
  BuildReport();
  msg->SetPriority(mpLow);
  msg->SetMsgId(u"abc");
  msg->SetInReplyTo(u"x@y");
  msg->ExtraHeaders().SetValue(u"X-Mailer", u"test");
  const auto lines = Generate();
  // The first five lines (From, Subject, To, Content-Type, Content-Transfer-Encoding) are skipped;
  // ExtraHeaders come after MIME-Version.
  const std::vector<std::u16string> tail(lines.begin() + 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::u16string>{
                      u"Date: Tue, 8 Dec 2026 20:53:46 +0900", u"Priority: non-urgent",
                      u"X-Priority: 4", u"Importance: low", u"Message-ID: <abc>",
                      u"In-Reply-To: <x@y>", u"MIME-Version: 1.0", u"X-Mailer: test"}));
  // X-Priority runs from 1 for highest to 5 for lowest, and low (4, seen above) and lowest share
  // non-urgent/low.
  const std::pair<TIdMessagePriority, std::vector<const char16_t*>> priorities[] = {
      {mpHighest, {u"urgent", u"1", u"high"}},
      {mpHigh, {u"urgent", u"2", u"high"}},
      {mpLowest, {u"non-urgent", u"5", u"low"}},
  };
  for (const auto& [p, values] : priorities) {
    msg->SetPriority(p);
    msg->GenerateHeader();
    const TIdHeaderList& h = msg->LastGeneratedHeaders();
    EXPECT_EQ(h.GetValue(u"Priority"), values[0]);
    EXPECT_EQ(h.GetValue(u"X-Priority"), values[1]);
    EXPECT_EQ(h.GetValue(u"Importance"), values[2]);
  }
  msg->SetPriority(mpNormal);
  msg->GenerateHeader();
  // Normal priority writes no priority headers at all.
  EXPECT_EQ(msg->LastGeneratedHeaders().IndexOfName(u"X-Priority"), -1);

  msg->CCList().SetEMailAddresses(u"c@x.y");
  msg->BccList().SetEMailAddresses(u"hidden@x.y");
  msg->ReplyTo().SetEMailAddresses(u"r@x.y");
  msg->Sender().SetText(u"Boss <boss@x.y>");
  msg->ReceiptRecipient().SetText(u"rr@x.y");
  msg->SetOrganization(u"Org");
  msg->SetReferences(u"<a@b>");
  msg->NewsGroups().Add(u"comp.lang");
  msg->GenerateHeader();
  const TIdHeaderList& h = msg->LastGeneratedHeaders();
  EXPECT_EQ(h.GetValue(u"Cc"), u"c@x.y");
  // Bcc is left out of generated headers unless SavingToFile is set, as the last check shows.
  EXPECT_EQ(h.IndexOfName(u"Bcc"), -1);
  EXPECT_EQ(h.GetValue(u"Reply-To"), u"r@x.y");
  // The Sender's display name is written in quotes.
  EXPECT_EQ(h.GetValue(u"Sender"), u"\"Boss\" <boss@x.y>");
  EXPECT_EQ(h.GetValue(u"Disposition-Notification-To"), u"rr@x.y");
  EXPECT_EQ(h.GetValue(u"Return-Receipt-To"), u"rr@x.y");
  EXPECT_EQ(h.GetValue(u"Organization"), u"Org");
  EXPECT_EQ(h.GetValue(u"References"), u"<a@b>");
  EXPECT_EQ(h.GetValue(u"Newsgroups"), u"comp.lang");
  EXPECT_LT(h.IndexOfName(u"Newsgroups"), h.IndexOfName(u"Content-Type"));
  EXPECT_LT(h.IndexOfName(u"Content-Transfer-Encoding"), h.IndexOfName(u"Sender"));
  msg->SavingToFile = true;
  msg->GenerateHeader();
  EXPECT_EQ(msg->LastGeneratedHeaders().GetValue(u"Bcc"), u"hidden@x.y");
}

TEST_F(TIdMessageTest, SubjectFoldingAndFromName) {
  struct Case {
    const char* what;
    std::u16string subject;
    std::vector<std::u16string> lines;
  };
  const std::u16string a = u"\u3042";
  const std::u16string w15 = u"=?UTF-8?B?" + Rep(u"44GC", 15) + u"?=";
  // One hiragana character is 4 base64 characters, so 15 make a 72-character word; a 16th needs a
  // second word and line. Plain "ab" stays on the Subject line; a leading blank is kept and
  // trailing blanks dropped.
  const Case cases[] = {
      {"15 characters: one word on a continuation line", Rep(a, 15), {u"Subject:", u" " + w15}},
      {"16 characters: two continuation lines",
       Rep(a, 16),
       {u"Subject:", u" " + w15, u" =?UTF-8?B?44GC?="}},
      {"ab then 14 characters",
       u"ab " + Rep(a, 14),
       {u"Subject: ab", u" =?UTF-8?B?" + Rep(u"44GC", 14) + u"?="}},
      {"trailing blanks leave the line", u" " + a + u"  ", {u"Subject:  =?UTF-8?B?44GC?="}},
  };
  BuildReport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msg->SetSubject(c.subject);
    msg->GenerateHeader();
    const TIdHeaderList& h = msg->LastGeneratedHeaders();
    const int i = h.IndexOfName(u"Subject");
    ASSERT_GE(i, 0);
    EXPECT_EQ(std::vector<std::u16string>(h.Lines().begin() + i,
                                          h.Lines().begin() + i + static_cast<int>(c.lines.size())),
              c.lines);
    // The next header must be To, so no stray continuation follows the expected lines.
    EXPECT_EQ(h.GetName(i + static_cast<int>(c.lines.size())), u"To");
  }
  msg->SetSubject(u"");
  msg->From().Name = u"";
  msg->GenerateHeader();
  EXPECT_EQ(msg->LastGeneratedHeaders().IndexOfName(u"Subject"), -1);
  EXPECT_EQ(msg->LastGeneratedHeaders()[0],
            u"From: \"reports@rozivedu3.example\" <reports@rozivedu3.example>");
  EXPECT_EQ(msg->From().Name, u"reports@rozivedu3.example");
}

TEST_F(TIdMessageTest, InheritedHeadersAreReplacedInPlaceOrRemoved) {
  BuildReport();
  for (auto line : {u"X-First: 1", u"subject: old", u"Cc: old@x.y", u"X-Last: 2"})
    msg->Headers().Add(line);
  // Inherited entries keep their order: subject is replaced in place under the spelling "Subject",
  // Cc is removed since the message has none, and the generated headers follow.
  const auto lines = Generate();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], u"X-First: 1");
  EXPECT_EQ(lines[1], u"Subject: =?UTF-8?B?Um9aaXZlZHUz44OQ44Kw5aCx5ZGK?=");
  EXPECT_EQ(lines[2], u"X-Last: 2");
  EXPECT_EQ(lines[3], u"From: \"RoZivedu3\" <reports@rozivedu3.example>");
  EXPECT_EQ(msg->Headers().Count(), 4);  // the base set itself is untouched

  // No content type (only after Clear): no content headers at all.
  msg->Clear();
  msg->From().Address = u"a@b.c";
  // After Clear there is no content type, so only From and Date remain.
  const auto bare = Generate();
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0], u"From: \"a@b.c\" <a@b.c>");
  EXPECT_EQ(bare[1].substr(0, 6), u"Date: ");
}

}  // namespace
