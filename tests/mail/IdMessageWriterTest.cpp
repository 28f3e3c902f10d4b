// SPDX-License-Identifier: MIT
#include "mail/IdMessageWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mail/IdCoderHeader.h"
#include "mail/IdCoderMIME.h"
#include "report/Unit_Mail.h"
#include "support/ScopedEnv.h"
#include "support/ScriptedIOHandler.h"

namespace {

const std::string kReportHeader =
    "From: \"RoZivedu3\" <reports@rozivedu3.example>\r\n"
    "Subject: =?UTF-8?B?Um9aaXZlZHUz44OQ44Kw5aCx5ZGK?=\r\n"
    "To: support@rozivedu3.example\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: BASE64\r\n"
    "Date: Tue, 8 Dec 2026 20:53:46 +0900\r\n"
    "Message-ID: <0123456789abcdef0123456789abcdef@rozivedu3.example>\r\n"
    "MIME-Version: 1.0\r\n";

class TIdMessageWriterTest : public testing::Test {
 protected:
  ScopedEnv tz{"TZ", "JST-9"};
  std::unique_ptr<TIdMessage> msg = MakeComponent<TIdMessage>();
  std::unique_ptr<TScriptedIOHandler> io = NewHandler();
  std::unique_ptr<TIdComponent> client = MakeComponent<TIdComponent>();
  int isoCalls = 0;

  static std::unique_ptr<TScriptedIOHandler> NewHandler() {
    auto h = MakeComponent<TScriptedIOHandler>();
    h->Open();
    return h;
  }

  // The message as the report sender builds it.
  void BuildReport(std::u16string_view body) {
    BuildReportMessage(*msg, u"RoZivedu3", u"reports@rozivedu3.example",
                       u"support@rozivedu3.example", u"RoZivedu3バグ報告",
                       u"<0123456789abcdef0123456789abcdef@rozivedu3.example>");
    msg->OnInitializeISO = [this, report = msg->OnInitializeISO](char16_t& he, std::u16string& cs) {
      ++isoCalls;
      report(he, cs);
    };
    msg->Body().SetText(body);
    msg->SetDate(EncodeDateTime(2026, 12, 8, 20, 53, 46, 0));
  }
  std::string Send() {
    TIdMessageWriter(*io, client.get()).SendMsg(*msg, false);
    return io->Written();
  }
};

TEST_F(TIdMessageWriterTest, ReportMessageBytes) {
  BuildReport(u"abc");
  EXPECT_EQ(Send(), kReportHeader + "\r\nYWJjDQo=\r\n");
  // Header block in one write, then the empty line, then the body piece.
  EXPECT_EQ(io->writes, (std::vector<std::string>{kReportHeader, "\r\n", "YWJjDQo=\r\n"}));
  EXPECT_EQ(isoCalls, 2);
  EXPECT_EQ(client->WorkInfo(wmWrite).Level, 0);
}

// The header block's size as the writer counts it is what SendHeader writes, also for entries
// whose leading dot is doubled, whose breaks end lines of their own, or whose characters the
// handler's encoding writes as one byte each.
TEST_F(TIdMessageWriterTest, HeaderBlockBytesIsWhatSendHeaderWrites) {
  BuildReport(u"abc");
  msg->ExtraHeaders().Add(u".X-Dot: 1");
  msg->ExtraHeaders().Add(u"X-Two: a\r\n\r\n.b");
  msg->ExtraHeaders().Add(u"X-Wide: 日本\U0001F600");
  Send();
  ASSERT_GE(io->writes.size(), 1u);
  EXPECT_NE(io->writes[0].find("\r\n..X-Dot: 1\r\nX-Two: a\r\n..b\r\n"), std::string::npos)
      << io->writes[0];
  EXPECT_EQ(
      TIdMessageWriter::HeaderBlockBytes(msg->LastGeneratedHeaders(), io->DefStringEncoding()),
      io->writes[0].size());
}

TEST_F(TIdMessageWriterTest, Base64Bodies) {
  struct Case {
    const char* what;
    std::u16string body;
    const char16_t* cte;
    std::string lines;
  };
  const std::u16string line55(55, u'x');  // with CR LF: 57 bytes
  const std::string x55 =
      "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4";
  const Case cases[] = {
      {"no lines: nothing after the empty line", u"", u"BASE64", ""},
      {"one empty line", u"\r\n", u"BASE64", "DQo=\r\n"},
      {"57 bytes: one full line", line55, u"BASE64", x55 + "eA0K\r\n"},
      {"58 bytes: a second line of 4", line55 + u"x", u"BASE64", x55 + "eHgN\r\nCg==\r\n"},
      {"leading dot needs nothing", u".\r\n..x", u"BASE64", "Lg0KLi54DQo=\r\n"},
      {"Japanese as UTF-8", u"日本", u"BASE64", "5pel5pysDQo=\r\n"},
      {"any letter case", u"abc", u"base64", "YWJjDQo=\r\n"},
      {"with a parameter", u"abc", u" Base64 ; x=y", "YWJjDQo=\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io = NewHandler();
    BuildReport(c.body);
    msg->SetContentTransferEncoding(c.cte);
    const std::string out = Send();
    const size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.substr(end + 4), c.lines);
    const std::u16string cte = c.cte;
    EXPECT_NE(
        out.find("\r\nContent-Transfer-Encoding: " + std::string(cte.begin(), cte.end()) + "\r\n"),
        std::string::npos);
  }
}

TEST_F(TIdMessageWriterTest, LargeBodyGoesOutInPiecesWithTheSameBytes) {
  // Several pieces, non-ASCII text, lines of varying length.
  std::u16string body;
  for (int i = 0; body.size() < 200000; ++i)
    body += std::u16string(static_cast<size_t>(i % 97), static_cast<char16_t>(u'a' + i % 26)) +
            u"テスト\r\n";
  BuildReport(body);
  const std::string out = Send();

  // Reference: the whole body text converted at once and written line by line.
  auto ref = NewHandler();
  msg->GenerateHeader();
  ref->Write(msg->LastGeneratedHeaders());
  ref->WriteLn();
  TMemoryStream bytes(ToBytes(msg->Body().Text(), IdTextEncoding_UTF8()));
  TStrings lines;
  TIdMessageEncoderMIME().Encode(bytes, lines);
  ref->WriteRFCStrings(lines, false);
  EXPECT_EQ(out, ref->Written());

  ASSERT_GT(io->writes.size(), 4u);
  size_t bodyBytes = 0;
  for (size_t i = 2; i < io->writes.size(); ++i) {
    EXPECT_LE(io->writes[i].size(), TIdMessageWriter::kBodyPieceSize);
    if (i + 1 < io->writes.size()) {
      EXPECT_EQ(io->writes[i].size() % 78, 0u);
    }
    bodyBytes += io->writes[i].size();
  }
  EXPECT_EQ(io->writes.size() - 2, (bodyBytes + 16379) / 16380);
}

// UTF-8 bodies are converted from the body's text in slices of 131072 characters (not line by
// line) straight into the pending piece: no slice may split a surrogate pair, a surrogate at
// the end of one line never pairs with the next line's, and slices end anywhere in a line.
TEST_F(TIdMessageWriterTest, LongLinesAndSurrogatesAtSliceEnds) {
  const std::u16string pair = u"\U0001F600";
  const std::u16string high(1, char16_t(0xD800)), low(1, char16_t(0xDC00));
  constexpr size_t kSlice = 131072;
  std::u16string emptyLines;
  for (int i = 0; i < 100000; ++i) emptyLines += u"\n";
  const std::u16string bodies[] = {
      std::u16string(40000, u'a') + u"\r\n",
      std::u16string(8191, u'a') + pair + std::u16string(9000, u'b') + u"\r\nend",
      std::u16string(8190, u'a') + pair + pair + std::u16string(20000, u'\u65E5'),
      std::u16string(8191, u'a') + high + u"x" + std::u16string(9000, u'b'),
      u"x" + high + u"\r\n" + low + u"y\r\n" + std::u16string(16383, u'c') + high,
      std::u16string(30000, u'\u65E5') + u"\r\n\r\n" + std::u16string(16380, u'z'),
      // Pairs and lone halves across a slice end, inside lines and next to their CR LF.
      std::u16string(kSlice - 1, u'a') + pair + u"b",
      std::u16string(kSlice - 1, u'a') + high + u"x",
      std::u16string(kSlice - 3, u'a') + high + u"\r\n" + low + std::u16string(kSlice, u'\u65E5'),
      std::u16string(kSlice - 2, u'a') + u"\r\n" + pair + std::u16string(kSlice, u'c') + pair,
      // Many short lines: slices hold thousands of lines and end between CR and LF.
      emptyLines,
  };
  for (const std::u16string& body : bodies) {
    SCOPED_TRACE(body.size());
    io = NewHandler();
    BuildReport(body);
    const std::string out = Send();
    // Reference: the whole body text converted at once and encoded in 76-character lines.
    const TIdBytes bytes = ToBytes(msg->Body().Text(), IdTextEncoding_UTF8());
    std::string lines(TIdMessageEncoderMIME::EncodedLinesSize(bytes.size()), '\0');
    lines.resize(TIdMessageEncoderMIME::EncodeLines(bytes.data(), bytes.size(), lines.data()));
    const size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(out.substr(end + 4) == lines);
  }
}

// Entries put in with Add may hold breaks of their own; a base64 body is the body's text all
// the same, each entry followed by CR LF, breaks inside an entry taken as they stand.
TEST_F(TIdMessageWriterTest, Base64BodyOfEntriesWithBreaks) {
  BuildReport(u"");
  msg->Body().Add(u"a\rb");
  msg->Body().Add(u"\n.\r\n");
  msg->Body().Add(std::u16string(200000, u'x') + u"\n" + u"\U0001F600");
  const std::string out = Send();
  const TIdBytes bytes = ToBytes(msg->Body().Text(), IdTextEncoding_UTF8());
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 12), "a\rb\r\n\n.\r\n\r\nx");
  std::string lines(TIdMessageEncoderMIME::EncodedLinesSize(bytes.size()), '\0');
  lines.resize(TIdMessageEncoderMIME::EncodeLines(bytes.data(), bytes.size(), lines.data()));
  const size_t end = out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(out.substr(end + 4) == lines);
}

TEST_F(TIdMessageWriterTest, FailureInTheMiddleReachesTheCaller) {
  std::u16string body;
  while (body.size() < 40000) body += u"line of the report\r\n";
  BuildReport(body);
  size_t fullWrites = 0;
  {
    io = NewHandler();
    Send();
    fullWrites = io->writes.size();
  }
  ASSERT_GT(fullWrites, 3u);
  for (int n = 1; n <= static_cast<int>(fullWrites); ++n) {
    SCOPED_TRACE(n);
    io = NewHandler();
    io->failWriteNumber = n;
    try {
      Send();
      FAIL() << "write " << n << " failed silently";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), 10054);
    }
    EXPECT_EQ(io->writes.size(), static_cast<size_t>(n - 1));  // nothing after the failure
    EXPECT_EQ(client->WorkInfo(wmWrite).Level, 0);
    EXPECT_FALSE(io->WriteBufferingActive());
  }
}

TEST_F(TIdMessageWriterTest, TextBodyIsDotStuffedInTheCharset) {
  BuildReport(u"first\r\n.hidden\r\n\r\n..two\r\ncaf\u00E9");
  msg->SetContentTransferEncoding(u"8bit");
  msg->SetCharSet(u"ISO-8859-1");
  const std::string out = Send();
  const size_t end = out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(out.substr(end + 4), "first\r\n..hidden\r\n\r\n...two\r\ncaf\xE9\r\n\r\n");

  // The same bytes as line-by-line dot-stuffed writing.
  auto ref = NewHandler();
  ref->WriteRFCStrings(msg->Body(), false, CharsetToEncoding(u"ISO-8859-1"));
  EXPECT_EQ(out.substr(end + 4), ref->Written() + "\r\n");

  io = NewHandler();
  msg->Body().Clear();
  Send();
  EXPECT_EQ(io->Written().substr(io->Written().size() - 6), "\r\n\r\n\r\n");

  // Entries that carry line breaks of their own: every physical line ends in CR LF and is
  // dot-stuffed, so no entry can end the data and smuggle commands after it.
  const std::pair<const char16_t*, std::string> entries[] = {
      {u"a\r\n.\r\nMAIL FROM:<x@y>", "a\r\n..\r\nMAIL FROM:<x@y>\r\n"},
      {u"a\n.\nb", "a\r\n..\r\nb\r\n"},
      {u"a\r.\rb", "a\r\n..\r\nb\r\n"},
      {u"a\r\n", "a\r\n\r\n"},
  };
  for (const auto& [entry, bytes] : entries) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(entry)));
    io = NewHandler();
    msg->Body().Clear();
    msg->Body().Add(entry);
    const std::string sent = Send();
    EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), bytes + "\r\n");
  }
}

TEST_F(TIdMessageWriterTest, PartsWithATransferEncodingAreRefused) {
  BuildReport(u"abc");
  msg->MessageParts().Add();
  try {
    TIdMessageWriter(*io, client.get()).SendBody(*msg);
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_EQ(std::u16string(e.ClassName()), u"EIdException");
    EXPECT_EQ(e.Message(),
              u"ContentTransferEncoding 値のあるメッセージではメッセージ パートを使用できません。");
  }
  EXPECT_EQ(io->Written(), "");
  EXPECT_EQ(client->WorkInfo(wmWrite).Level, 0);
}

TEST_F(TIdMessageWriterTest, HeadersOnlyNoEncodeAndStatus) {
  BuildReport(u"abc");
  std::vector<std::u16string> statuses;
  client->OnStatus = [&statuses](TIdComponent*, TIdStatus s, const std::u16string& text) {
    if (s == hsStatusText) statuses.push_back(text);
  };
  TIdMessageWriter(*io, client.get()).SendMsg(*msg, true);
  EXPECT_EQ(io->Written(), kReportHeader);
  EXPECT_TRUE(statuses.empty());

  io = NewHandler();
  Send();
  EXPECT_EQ(statuses, std::vector<std::u16string>{u"テキストをエンコードしています"});

  io = NewHandler();
  msg->NoEncode = true;
  msg->Headers().Add(u"X-Raw: 1");
  msg->Body().SetText(u".a\r\nb");
  EXPECT_EQ(Send(), "X-Raw: 1\r\n\r\n..a\r\nb\r\n");
}

// Header entries taken over unchanged can carry a leading dot or line breaks of their own;
// neither may end the data or leave a bare CR or LF on the wire.
TEST_F(TIdMessageWriterTest, TakenOverHeaderLinesCannotEndTheData) {
  const std::pair<const char16_t*, std::string> entries[] = {
      {u".", "..\r\n"},
      {u".X-Dot: 1", "..X-Dot: 1\r\n"},
      {u"X-A: 1\r\n.\r\nMAIL FROM:<x@y>", "X-A: 1\r\n..\r\nMAIL FROM:<x@y>\r\n"},
      {u"X-B: 1\n\tmore\r", "X-B: 1\r\n\tmore\r\n"},
  };
  // The report's own header lines, less its extra ones (MIME-Version), which are cleared here.
  const std::string generated = kReportHeader.substr(0, kReportHeader.find("MIME-Version: "));
  for (const auto& [entry, bytes] : entries) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(entry)));
    BuildReport(u"abc");
    msg->Headers().Clear();
    msg->ExtraHeaders().Clear();
    msg->ExtraHeaders().Add(entry);
    io = NewHandler();
    TIdMessageWriter(*io, client.get()).SendMsg(*msg, true);
    EXPECT_EQ(io->Written(), generated + bytes);

    msg->NoEncode = true;
    msg->Headers().Clear();
    msg->Headers().Add(entry);
    io = NewHandler();
    TIdMessageWriter(*io, client.get()).SendMsg(*msg, true);
    EXPECT_EQ(io->Written(), bytes + "\r\n");
    msg->NoEncode = false;
  }
}

}  // namespace
