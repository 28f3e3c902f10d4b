// SPDX-License-Identifier: MIT
#include "mail/IdHeaderList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Returns the list's entries as a vector, so a whole header block can be compared in one
// EXPECT_EQ.
std::vector<std::u16string> Lines(const TStrings& s) { return s.Lines(); }

// Builds a run of n copies of c; the tests use it to hit exact line lengths around the folding
// limit.
std::u16string Rep(char16_t c, size_t n) { return std::u16string(n, c); }

TEST(TIdHeaderListTest, IndexOfNameAndGetValueUnfold) {
  TIdHeaderList h;
  // Entries 1, 2 and 4 start with a blank or tab and so are continuation lines; entries 0, 3 and 5
  // are headers.
  for (auto line : {u"Subject: first", u"  second part", u"\tthird", u"X-Hdr:value  ",
                    u" To: not a header", u"to: real"})
    h.Add(line);
  // Name lookup ignores case, so "SUBJECT" finds "Subject" at index 0 and "x-hdr" finds "X-Hdr" at
  // index 3.
  EXPECT_EQ(h.IndexOfName(u"SUBJECT"), 0);
  EXPECT_EQ(h.IndexOfName(u"x-hdr"), 3);
  // A continuation line that happens to hold a colon is not a header of its own.
  EXPECT_EQ(h.IndexOfName(u"To"), 5);
  EXPECT_EQ(h.IndexOfName(u"Cc"), -1);
  // Unfolding joins each continuation to its header with one space and drops the leading blank or
  // tab; the X-Hdr case shows the trailing blanks of "value  " trimmed as well.
  EXPECT_EQ(h.GetValue(u"Subject"), u"first second part third");
  EXPECT_EQ(h.GetValue(u"X-Hdr"), u"value To: not a header");
  // An absent name yields an empty value rather than an error.
  EXPECT_EQ(h.GetValue(u"Cc"), u"");
  // With unfolding off, only the header's own line is read and its continuations are ignored.
  h.UnfoldLines = false;
  EXPECT_EQ(h.GetValue(u"Subject"), u"first");
}

TEST(TIdHeaderListTest, SetValueReplacesInPlaceAppendsAndRemoves) {
  TIdHeaderList h;
  for (auto line : {u"A: 1", u"Subject: old", u" old continuation", u"B: 2"}) h.Add(line);
  // The name matches regardless of case, and the entry is replaced at index 1. Its old
  // continuation line is dropped, and the name is written as passed ("subject").
  h.SetValue(u"subject", u"new");
  EXPECT_EQ(Lines(h), (std::vector<std::u16string>{u"A: 1", u"subject: new", u"B: 2"}));
  // An unknown name is appended, so with three entries it lands at index 3.
  h.SetValue(u"C", u"3");
  EXPECT_EQ(h[3], u"C: 3");
  // An empty value removes the header; for a name that is not there (next line) nothing changes.
  h.SetValue(u"A", u"");
  h.SetValue(u"Missing", u"");
  EXPECT_EQ(Lines(h), (std::vector<std::u16string>{u"subject: new", u"B: 2", u"C: 3"}));
  // A folded value replaces the old entry with all its pieces.
  h.SetValue(u"B", Rep(u'x', 100));
  EXPECT_EQ(Lines(h),
            (std::vector<std::u16string>{u"subject: new", u"B:", u" " + Rep(u'x', 100), u"C: 3"}));
  h.SetValue(u"B", u"short");
  EXPECT_EQ(Lines(h), (std::vector<std::u16string>{u"subject: new", u"B: short", u"C: 3"}));
}

TEST(TIdHeaderListTest, FoldingAt78) {
  struct Case {
    const char* what;
    std::u16string name, value;
    std::vector<std::u16string> lines;
  };
  // With the 8-character "X-Test: " prefix, a30 + " " + b40 makes a 79-character line and b41
  // makes 80; those are the two sides of the split.
  const std::u16string a30 = Rep(u'a', 30), b40 = Rep(u'b', 40), b41 = Rep(u'b', 41);
  // 63 characters with a blank inside the quotes; the case below shows the break falls after the
  // closing quote, not at that blank.
  const std::u16string longName = u"\"" + Rep(u'N', 30) + u" " + Rep(u'M', 30) + u"\"";
  // word72 is 10 + 60 + 2 = 72 characters, too long to follow "Subject: ", and word16 is 16
  // characters.
  const std::u16string word72 = u"=?UTF-8?B?" + Rep(u'Q', 60) + u"?=";
  const std::u16string word16 = u"=?UTF-8?B?QUJD?=";
  // CR LF and lone LF in a value become continuation lines, and the empty line is dropped. In the
  // To case, 51 characters up to the comma plus the rest would be 98, so the break comes after the
  // comma.
  const Case cases[] = {
      {"79 characters stay one line",
       u"X-Test",
       a30 + u" " + b40,
       {u"X-Test: " + a30 + u" " + b40}},
      {"80 characters break at the last space",
       u"X-Test",
       a30 + u" " + b41,
       {u"X-Test: " + a30, u" " + b41}},
      {"one long word moves to a continuation line",
       u"X-Long",
       Rep(u'z', 100),
       {u"X-Long:", u" " + Rep(u'z', 100)}},
      {"never inside a quoted name",
       u"From",
       longName + u" <someone@example.com>",
       {u"From: " + longName, u" <someone@example.com>"}},
      {"a break already in the value ends the line",
       u"Subject",
       word72 + u"\r\n " + word16,
       {u"Subject:", u" " + word72, u" " + word16}},
      {"commas are break points",
       u"To",
       Rep(u'c', 40) + u"@x.com, " + Rep(u'd', 40) + u"@y.com",
       {u"To: " + Rep(u'c', 40) + u"@x.com,", u" " + Rep(u'd', 40) + u"@y.com"}},
      {"a line break typed into a value cannot start a header",
       u"Subject",
       u"hi\r\nBcc: victim@x.com\r\n\r\nbody",
       {u"Subject: hi", u" Bcc: victim@x.com", u" body"}},
      {"a lone LF is a break too", u"Subject", u"a\nb", {u"Subject: a", u" b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TIdHeaderList h;
    h.SetValue(c.name, c.value);
    EXPECT_EQ(Lines(h), c.lines);
  }
}

TEST(TIdHeaderListTest, NoFoldingWhenTurnedOffOrForHttp) {
  TIdHeaderList h;
  // "X: " plus 101 characters would fold, but with folding off it stays one entry.
  h.FoldLines = false;
  h.SetValue(u"X", Rep(u'y', 50) + u" " + Rep(u'y', 50));
  EXPECT_EQ(h.Count(), 1);
  // A list built with QuoteHTTP does not fold, even with FoldLines left at its default.
  TIdHeaderList http(QuoteHTTP);
  http.SetValue(u"X", Rep(u'y', 50) + u" " + Rep(u'y', 50));
  EXPECT_EQ(http.Count(), 1);
}

TEST(TIdHeaderListTest, SetParamQuotesByType) {
  struct Case {
    const char* what;
    const char16_t* header;
    const char16_t* initial;  // nullptr: header absent
    const char16_t* param;
    const char16_t* value;
    const char16_t* expected;  // nullptr: header absent afterwards
  };
  // Content-* headers quote by MIME rules, where a dot is a token character; other headers use RFC
  // 822 rules, where a dot forces quotes. Parameter names match regardless of case and keep their
  // old spelling, existing quotes stay, and an empty value removes the parameter and its
  // separator.
  const Case cases[] = {
      {"plain token", u"Content-Type", u"text/plain", u"charset", u"UTF-8",
       u"Content-Type: text/plain; charset=UTF-8"},
      {"replaces ignoring case", u"Content-Type", u"text/plain; CHARSET=us-ascii; format=flowed",
       u"charset", u"UTF-8", u"Content-Type: text/plain; CHARSET=UTF-8; format=flowed"},
      {"keeps quotes that were there", u"Content-Type", u"text/plain; charset=\"us-ascii\"",
       u"charset", u"UTF-8", u"Content-Type: text/plain; charset=\"UTF-8\""},
      {"MIME specials force quotes", u"Content-Type", u"multipart/mixed", u"boundary", u"a=b?c",
       u"Content-Type: multipart/mixed; boundary=\"a=b?c\""},
      {"blank and quote are escaped and quoted", u"Content-Disposition", u"attachment", u"filename",
       u"my \"x\\y\".txt", u"Content-Disposition: attachment; filename=\"my \\\"x\\\\y\\\".txt\""},
      {"RFC 822 quoting for other headers: a dot needs quotes", u"X-Info", u"v", u"name", u"a.b",
       u"X-Info: v; name=\"a.b\""},
      {"MIME quoting lets a dot through", u"Content-Type", u"text/plain", u"name", u"a.b",
       u"Content-Type: text/plain; name=a.b"},
      {"empty value removes the parameter", u"Content-Type", u"text/plain; charset=UTF-8",
       u"charset", u"", u"Content-Type: text/plain"},
      {"removing a missing parameter changes nothing", u"Content-Type",
       u"text/plain;  format=flowed", u"charset", u"", u"Content-Type: text/plain;  format=flowed"},
      {"absent header stays absent", u"Content-Type", nullptr, u"charset", u"UTF-8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TIdHeaderList h;
    // Only cases with an initial value create the header; the nullptr case calls SetParam on an
    // absent header.
    if (c.initial) h.SetValue(c.header, c.initial);
    h.SetParam(c.header, c.param, c.value);
    if (c.expected) {
      EXPECT_EQ(Lines(h), std::vector<std::u16string>{c.expected});
    } else {
      // SetParam on an absent header does not create it.
      EXPECT_EQ(h.Count(), 0);
    }
  }
}

TEST(TIdHeaderListTest, ParamsReadBack) {
  // The item is the text before the first ';', with surrounding blanks trimmed.
  EXPECT_EQ(ExtractHeaderItem(u" text/plain ; charset=UTF-8"), u"text/plain");
  // The parameter name matches regardless of case; the quotes are removed and \" is unescaped to
  // ".
  EXPECT_EQ(ExtractHeaderSubItem(u"text/plain; charset=\"a\\\"b\"", u"CHARSET", QuoteMIME),
            u"a\"b");
  // An unquoted value loses its trailing blank.
  EXPECT_EQ(ExtractHeaderSubItem(u"text/plain; charset=utf-8 ", u"charset", QuoteMIME), u"utf-8");
  EXPECT_EQ(ExtractHeaderSubItem(u"text/plain", u"charset", QuoteMIME), u"");
  std::u16string old;
  // Replacing with an empty value removes the parameter with its "; ", and the removed value comes
  // back through old.
  EXPECT_EQ(
      ReplaceHeaderSubItem(u"text/plain; charset=ISO-8859-1", u"charset", u"", QuoteMIME, old),
      u"text/plain");
  EXPECT_EQ(old, u"ISO-8859-1");
  TIdHeaderList h;
  h.SetValue(u"Content-Type", u"text/plain; charset=UTF-8");
  // GetParam finds the header regardless of case, then extracts the parameter from its value.
  EXPECT_EQ(h.GetParam(u"content-type", u"charset"), u"UTF-8");
}

TEST(TIdHeaderListTest, AddStringsAppendsUnchanged) {
  TIdHeaderList a, b;
  a.Add(u"X-Mailer: one");
  b.Add(u"X-Mailer: two");
  b.Add(u" folded");
  // The entries are appended as they stand: the continuation stays a separate entry and nothing is
  // merged or refolded.
  a.AddStrings(b);
  EXPECT_EQ(Lines(a),
            (std::vector<std::u16string>{u"X-Mailer: one", u"X-Mailer: two", u" folded"}));
}

}  // namespace
