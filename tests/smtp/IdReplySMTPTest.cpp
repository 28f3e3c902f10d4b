// SPDX-License-Identifier: MIT
#include "smtp/IdReplySMTP.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Builds a TStrings from literals in the given order, so a whole server reply can be handed to
// SetFormattedReply in one expression.
TStrings Lines(std::initializer_list<const char16_t*> lines) {
  TStrings out;
  for (const char16_t* l : lines) out.Add(l);
  return out;
}

// Converts to UTF-8 so that gtest failure messages can print a UTF-16 line.
std::string Utf8(const std::u16string& s) { return Utf16ToUtf8(s); }

// A line ends a reply unless it has a fourth character that is not a space. So "250-" and "2500 x"
// continue, while "250", "25" and "250 " end. The base TIdReply does not take "250 OK" as an end.
TEST(IdReplySMTPTest, EndMarker) {
  struct Case {
    const char16_t* line;
    bool ends;
  } const cases[] = {
      {u"250-PIPELINING", false},
      {u"250 PIPELINING", true},
      {u"354", true},
      {u"250-", false},
      {u"250", true},
      {u"25", true},
      {u"250XPIPELINING", false},  // any 4th character but a space continues
      {u"2500 x", false},
      {u"250 ", true},
  };
  for (const Case& c : cases) {
    // The class accessor of TIdReplySMTP and the static TIdReplyRFC check are held to the same
    // table, so the SMTP reply keeps the RFC rule.
    EXPECT_EQ(TIdReplySMTP::Class().IsEndMarker(c.line), c.ends) << Utf8(c.line);
    EXPECT_EQ(TIdReplyRFC::IsEndMarker(c.line), c.ends) << Utf8(c.line);
  }
  EXPECT_FALSE(TIdReply::IsEndMarker(u"250 OK"));
}

// Expected enhanced-code state after a parse. When the code is unavailable, the numbers are still
// compared: 2.0.0 for a fresh reply, or those an earlier line left behind.
struct Enhanced {
  uint32_t statusClass, subject, details;
  bool available;
};

TEST(IdReplySMTPTest, ParseTable) {
  struct Case {
    std::vector<const char16_t*> lines;
    const char16_t* code;
    int32_t numeric;
    std::vector<const char16_t*> text;
    Enhanced enhanced;
  } const cases[] = {
      {{u"250-first", u"250-second", u"250 third"},
       u"250",
       250,
       {u"first", u"second", u"third"},
       {2, 0, 0, false}},
      {{u"354"}, u"354", 354, {u""}, {2, 0, 0, false}},
      {{u"550 5.1.1 Mailbox unavailable"}, u"550", 550, {u"Mailbox unavailable"}, {5, 1, 1, true}},
      {{u"220 ESMTP service ready"}, u"220", 220, {u"ESMTP service ready"}, {2, 0, 0, false}},
      {{u"250 2.0.0"}, u"250", 250, {u""}, {2, 0, 0, true}},
      {{u"250-a", u"251 b"}, u"250", 250, {u"a", u"b"}, {2, 0, 0, false}},
      // The last line that carries an enhanced code wins.
      {{u"535-5.7.8 first", u"535 4.7.0 second"},
       u"535",
       535,
       {u"first", u"second"},
       {4, 7, 0, true}},
      // A bare code line at the end leaves no code available but keeps the numbers.
      {{u"550-5.1.1 no such user", u"550"}, u"550", 550, {u"no such user", u""}, {5, 1, 1, false}},
      // Not enhanced codes: a detail with a further dot, an empty subject, class 3, no dots.
      {{u"550 5.6.7.8 x"}, u"550", 550, {u"5.6.7.8 x"}, {2, 0, 0, false}},
      {{u"550 5..1 x"}, u"550", 550, {u"5..1 x"}, {2, 0, 0, false}},
      {{u"354 3.0.0 go"}, u"354", 354, {u"3.0.0 go"}, {2, 0, 0, false}},
      {{u"250 250 OK"}, u"250", 250, {u"250 OK"}, {2, 0, 0, false}},
      // A class part of two characters is taken as it reads.
      {{u"550 25.1.0 odd"}, u"550", 550, {u"odd"}, {25, 1, 0, true}},
      {{}, u"", 0, {}, {2, 0, 0, false}},
      {{u"250-"}, u"250", 250, {u""}, {2, 0, 0, false}},
  };
  for (const Case& c : cases) {
    TStrings in;
    for (const char16_t* l : c.lines) in.Add(l);
    const std::string row = c.lines.empty() ? "(no lines)" : Utf8(c.lines[0]);
    TIdReplySMTP reply;
    // The stale code and text are set first, so each case proves that SetFormattedReply replaces
    // them. With no lines at all, the code goes back to "" and 0.
    reply.SetReply(421, u"stale text");
    reply.SetFormattedReply(in);
    EXPECT_EQ(reply.Code(), c.code) << row;
    EXPECT_EQ(reply.NumericCode(), c.numeric) << row;
    std::vector<std::u16string> want(c.text.begin(), c.text.end());
    // Blank text lines are kept. In the case "550-5.1.1 no such user" then "550", the bare last
    // line adds "" and turns Available off, while the numbers 5.1.1 stay.
    EXPECT_EQ(reply.Text().Lines(), want) << row;
    const TIdSMTPEnhancedCode& e = reply.EnhancedCode();
    EXPECT_EQ(e.StatusClass(), c.enhanced.statusClass) << row;
    EXPECT_EQ(e.Subject(), c.enhanced.subject) << row;
    EXPECT_EQ(e.Details(), c.enhanced.details) << row;
    EXPECT_EQ(e.Available(), c.enhanced.available) << row;
  }
}

// Each line fails the code check, and the reply that had parsed "550 5.1.1 earlier" must come out
// fully cleared: no code, no text, no enhanced code.
TEST(IdReplySMTPTest, InvalidCodeRaisesAndLeavesReplyCleared) {
  const char16_t* const bad[] = {u"abc", u"2500 x", u"099 low", u"Hello world"};
  for (const char16_t* line : bad) {
    TIdReplySMTP reply;
    reply.SetFormattedReply(Lines({u"550 5.1.1 earlier"}));
    try {
      reply.SetFormattedReply(Lines({line}));
      ADD_FAILURE() << "no exception for " << Utf8(line);
    } catch (const EIdException& e) {
      EXPECT_EQ(std::u16string(e.ClassName()), u"EIdException");
      // The message quotes the first four characters, trimmed. So "2500 x" reports "2500", "Hello
      // world" reports "Hell" and "abc" reports "abc".
      const std::u16string code = Trim(std::u16string_view(line).substr(0, 4));
      EXPECT_EQ(e.Message(), u"リプライ コードが不正です: " + code);
    }
    EXPECT_EQ(reply.Code(), u"");
    EXPECT_EQ(reply.Text().Count(), 0);
    EXPECT_FALSE(reply.EnhancedCode().Available());
  }
}

// Setting the same code keeps the text and enhanced code; a different code clears both. A blank
// code is accepted and reads as numeric 0. SetNumericCode(1000) raises and leaves the code as it
// was.
TEST(IdReplySMTPTest, CodeSetterClearsOnlyOnChange) {
  TIdReplySMTP reply;
  reply.SetFormattedReply(Lines({u"250 2.1.0 ok"}));
  reply.SetCode(u"250");  // same code: text and enhanced code stay
  EXPECT_EQ(reply.Text().Count(), 1);
  EXPECT_TRUE(reply.EnhancedCode().Available());
  reply.SetNumericCode(251);
  EXPECT_EQ(reply.Code(), u"251");
  EXPECT_EQ(reply.Text().Count(), 0);
  EXPECT_FALSE(reply.EnhancedCode().Available());
  reply.SetCode(u"  ");  // blank counts as valid: no code at all
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_THROW(reply.SetNumericCode(1000), EIdException);
  EXPECT_EQ(reply.Code(), u"  ");
}

// The error's message is every text line followed by CRLF, and the enhanced code is copied from
// the reply. For two lines this gives "Authentication\r\nfailed\r\n".
TEST(IdReplySMTPTest, RaiseReplyErrorCarriesCodeTextAndEnhancedCode) {
  TIdReplySMTP reply;
  reply.SetFormattedReply(Lines({u"550 5.1.1 Mailbox unavailable"}));
  try {
    reply.RaiseReplyError();
  } catch (const EIdSMTPReplyError& e) {
    EXPECT_EQ(std::u16string(e.ClassName()), u"EIdSMTPReplyError");
    EXPECT_EQ(e.ErrorCode(), 550);
    EXPECT_EQ(e.Message(), u"Mailbox unavailable\r\n");
    EXPECT_STREQ(e.what(), "Mailbox unavailable\r\n");
    EXPECT_EQ(e.EnhancedCode().StatusClass(), 5u);
    EXPECT_EQ(e.EnhancedCode().Subject(), 1u);
    EXPECT_EQ(e.EnhancedCode().Details(), 1u);
    EXPECT_TRUE(e.EnhancedCode().Available());
  }

  reply.SetFormattedReply(Lines({u"535-5.7.8 Authentication", u"535 5.7.8 failed"}));
  try {
    reply.RaiseReplyError();
  } catch (const EIdSMTPReplyError& e) {
    EXPECT_EQ(e.ErrorCode(), 535);
    EXPECT_EQ(e.Message(), u"Authentication\r\nfailed\r\n");
  }

  // A reply without text lines gives an empty message.
  TIdReplySMTP bare;
  // A reply given only a numeric code has no text lines, so the message is empty and no enhanced
  // code is available.
  bare.SetNumericCode(554);
  try {
    bare.RaiseReplyError();
  } catch (const EIdSMTPReplyError& e) {
    EXPECT_EQ(e.ErrorCode(), 554);
    EXPECT_EQ(e.Message(), u"");
    EXPECT_FALSE(e.EnhancedCode().Available());
  }
}

// SetFormattedReply accepts these lines ("550 25.1.0 odd" parses as class 25 with the code
// available), but raising the reply error turns them into EIdSMTPReplyInvalidClass instead of
// EIdSMTPReplyError.
TEST(IdReplySMTPTest, ReplyErrorWithBadClassBecomesInvalidClass) {
  for (const char16_t* line : {u"550 25.1.0 odd", u"550 2x.1.0 odd"}) {
    TIdReplySMTP reply;
    reply.SetFormattedReply(Lines({line}));
    try {
      reply.RaiseReplyError();
    } catch (const EIdSMTPReplyInvalidClass& e) {
      EXPECT_EQ(e.Message(), u"Invalid Reply Class.");
    } catch (...) {
      ADD_FAILURE() << "wrong exception for " << Utf8(line);
    }
  }
}

// Only the first word is checked, and a tab does not split words, so "4.4.1\tx" fails. Blank text
// is valid. Three numeric dot-separated parts are valid ("55.1.1" too). Class 3, a fourth part, a
// missing part, an empty part or a non-numeric part all fail.
TEST(IdReplySMTPTest, EnhancedCodeParsingAndValidity) {
  struct Case {
    const char16_t* text;
    bool valid;
  } const cases[] = {
      {u"", true},
      {u"   ", true},
      {u"5.7.8", true},
      {u"2.0.0 ok", true},
      {u"4.4.1\tx", false},  // the tab belongs to the word, the detail does
                             // not read
      {u"5.6.7.8", false},
      {u"5.1", false},
      {u"5..1", false},
      {u"5.1.", false},
      {u"3.0.0", false},
      {u"x.1.1", false},
      {u"5.a.1", false},
      {u"OK", false},
      {u"55.1.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TIdSMTPEnhancedCode::IsValidReplyCode(c.text), c.valid) << Utf8(c.text);
  }

  TIdSMTPEnhancedCode code;
  // ReplyAsStr keeps only the first word, so "4.7.12 more words" reads back as "4.7.12".
  code.SetReplyAsStr(u"4.7.12 more words");
  EXPECT_EQ(code.ReplyAsStr(), u"4.7.12");
  // An empty string makes the code unavailable but keeps 4.7.12, whereas "hello" raises
  // EIdSMTPReplyInvalidReplyString.
  code.SetReplyAsStr(u"");  // unavailable, numbers kept
  EXPECT_FALSE(code.Available());
  EXPECT_EQ(code.StatusClass(), 4u);
  EXPECT_EQ(code.Details(), 12u);
  try {
    code.SetReplyAsStr(u"hello");
    ADD_FAILURE();
  } catch (const EIdSMTPReplyInvalidReplyString& e) {
    EXPECT_EQ(e.Message(), u"Invalid Reply String.");
  }
  // Turning availability on and then off resets the numbers to 2.0.0. SetStatusClass then refuses
  // 3 and takes 5.
  code.SetAvailable(true);
  code.SetAvailable(false);  // switching off resets the numbers
  EXPECT_EQ(code.StatusClass(), 2u);
  EXPECT_EQ(code.Subject(), 0u);
  EXPECT_EQ(code.Details(), 0u);
  EXPECT_THROW(code.SetStatusClass(3), EIdSMTPReplyInvalidClass);
  code.SetStatusClass(5);
  EXPECT_EQ(code.StatusClass(), 5u);
}

// A plain RFC reply does not strip enhanced codes, so "5.1.1 first" stays in the text and in the
// CRLF-joined error message.
TEST(IdReplySMTPTest, PlainRfcReplyParsesWithoutEnhancedCode) {
  TIdReplyRFC reply;
  reply.SetFormattedReply(Lines({u"550-5.1.1 first", u"550 second"}));
  EXPECT_EQ(reply.Code(), u"550");
  EXPECT_EQ(reply.Text().Lines(), (std::vector<std::u16string>{u"5.1.1 first", u"second"}));
  try {
    reply.RaiseReplyError();
  } catch (const EIdReplyRFCError& e) {
    EXPECT_EQ(std::u16string(e.ClassName()), u"EIdReplyRFCError");
    EXPECT_EQ(e.ErrorCode(), 550);
    EXPECT_EQ(e.Message(), u"5.1.1 first\r\nsecond\r\n");
  }
  // Only three characters make the code of a plain reply.
  reply.SetFormattedReply(Lines({u"2500 x"}));
  // The same "2500 x" that TIdReplySMTP refuses gives code "250" here, because only the first
  // three characters are taken.
  EXPECT_EQ(reply.Code(), u"250");
}

// FormattedReply rebuilds the wire lines from the code, enhanced code and text. Assign carries
// enough state for a new instance, made through the class accessor, to rebuild the same two lines.
TEST(IdReplySMTPTest, FormattedReplyRoundTrips) {
  TIdReplySMTP reply;
  const TStrings wire = Lines({u"250-2.0.0 first", u"250 2.0.0 second"});
  reply.SetFormattedReply(wire);
  EXPECT_EQ(reply.FormattedReply().Lines(), wire.Lines());
  auto copy = TIdReplySMTP::Class().Create();
  copy->Assign(reply);
  EXPECT_EQ(copy->FormattedReply().Lines(), wire.Lines());
}

}  // namespace
