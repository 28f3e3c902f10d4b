// SPDX-License-Identifier: MIT
#include "transport/IdIOHandler.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScriptedIOHandler.h"

namespace {

class IOHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io = MakeComponent<TScriptedIOHandler>();
    io->SetReadTimeout(10000);
    io->Open();
  }
  std::unique_ptr<TScriptedIOHandler> io;
};

template <class E, class F>
std::u16string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return u"no exception";
}

TEST_F(IOHandlerTest, LineEndingsAndChunkBoundaries) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::u16string line;
    std::u16string rest;  // what the following ReadLn returns
  } rows[] = {
      {"CR LF", {"250 OK\r\n", "x\n"}, u"250 OK", u"x"},
      {"LF alone", {"250 OK\nx\n"}, u"250 OK", u"x"},
      {"CR CR LF keeps one CR", {"abc\r\r\nx\n"}, u"abc\r", u"x"},
      {"inner CR stays", {"a\rb\nx\n"}, u"a\rb", u"x"},
      {"boundary inside CR LF", {"250 O", "K\r", "\nx", "\n"}, u"250 OK", u"x"},
      {"empty line", {"\r\n", "x\n"}, u"", u"x"},
      {"high byte reads as U+FFFD", {"\xE9t\xE9\r\nx\n"}, u"\uFFFDt\uFFFD", u"x"},
  };
  for (const auto& row : rows) {
    auto h = MakeComponent<TScriptedIOHandler>();
    h->Open();
    for (const auto& c : row.chunks) h->Data(c);
    EXPECT_EQ(h->ReadLn(), row.line) << row.name;
    EXPECT_EQ(h->ReadLn(), row.rest) << row.name;
    EXPECT_FALSE(h->ReadLnTimedout()) << row.name;
  }
}

TEST_F(IOHandlerTest, OtherTerminatorsMayBeSplitAcrossReads) {
  io->Data("ab\ncd\r").Data("\nnext\r\n");
  EXPECT_EQ(io->ReadLn(u"\r\n"), u"ab\ncd");
  EXPECT_EQ(io->ReadLn(u"\r\n"), u"next");
  io->Trickle("x--y--");
  EXPECT_EQ(io->ReadLn(u"--"), u"x");
  EXPECT_EQ(io->ReadLn(u"--"), u"y");
}

TEST_F(IOHandlerTest, BytesArrivingOneByOneResetTheWait) {
  io->Trickle("250 OK\r\n");
  EXPECT_EQ(io->ReadLnWait(), u"250 OK");
  // Every wait for more bytes is bounded by the configured read time-out, not the whole line.
  EXPECT_EQ(io->waits.size(), 8u);
  for (int32_t w : io->waits) EXPECT_EQ(w, 10000);
}

// A session deadline cuts every wait short and ends the reading once it has passed, however
// steadily bytes keep arriving.
TEST_F(IOHandlerTest, SessionDeadlineBoundsWaitsAndEndsReading) {
  io->SetSessionDeadline(Ticks64() + 3000);
  io->Trickle("250 OK\r\n");
  EXPECT_EQ(io->ReadLnWait(), u"250 OK");
  ASSERT_FALSE(io->waits.empty());
  for (int32_t w : io->waits) {
    EXPECT_LE(w, 3000);
    EXPECT_GT(w, 2000);
  }
  io->SetSessionDeadline(Ticks64());
  io->Trickle("\r\n\r\n250 late\r\n");
  EXPECT_EQ(MessageOf<EIdSessionTimeout>([&] { io->ReadLnWait(); }), RSSessionTimeout);
  // Nothing of the late reply was taken.
  EXPECT_EQ(io->InputBuffer()->Size(), 0);
  io->SetSessionDeadline(0);
  EXPECT_EQ(io->ReadLnWait(), u"250 late");
}

TEST_F(IOHandlerTest, MaxLineLengthLimits) {
  const std::string atLimit = std::string(16383, 'a') + "\r";  // LF at position 16384
  io->Data(atLimit + "\n");
  EXPECT_EQ(io->ReadLn().size(), 16383u);

  io->Data(std::string(16385, 'b') + "\n");
  EXPECT_EQ(MessageOf<EIdReadLnMaxLineLengthExceeded>([&] { io->ReadLn(); }),
            u"行の最大サイズを超えています。");
  EXPECT_EQ(io->InputBuffer()->Size(), 16386);  // the bytes stay where they were
  io->InputBuffer()->Clear();

  // More than the limit without any LF fails before an LF ever arrives (the script has none).
  io->Data(std::string(10000, 'c')).Data(std::string(6385, 'c'));
  EXPECT_THROW(io->ReadLn(), EIdReadLnMaxLineLengthExceeded);
  io->InputBuffer()->Clear();

  // Exactly the limit without an LF: still waiting (time-out here), not an error.
  io->Data(std::string(16384, 'd')).Silence();
  EXPECT_EQ(io->ReadLn(), u"");
  EXPECT_TRUE(io->ReadLnTimedout());
}

TEST_F(IOHandlerTest, SplitReturnsTheLineInPieces) {
  io->Data(std::string(10, 'a') + "bcd\n");
  bool split = false;
  EXPECT_EQ(io->ReadLnSplit(split, u"\n", IdTimeoutDefault, 10), std::u16string(10, u'a'));
  EXPECT_TRUE(split);
  EXPECT_EQ(io->MaxLineAction(), maException);  // restored after the call
  EXPECT_EQ(io->ReadLnSplit(split, u"\n", IdTimeoutDefault, 10), u"bcd");
  EXPECT_FALSE(split);
  io->SetMaxLineAction(maSplit);
  io->SetMaxLineLength(4);
  io->Data("123456\n");
  EXPECT_EQ(io->ReadLn(), u"1234");
  EXPECT_TRUE(io->ReadLnSplit());
  EXPECT_EQ(io->ReadLn(), u"56");
}

TEST_F(IOHandlerTest, ReadTimeOutKeepsPartialLine) {
  io->Data("25").Silence();
  EXPECT_EQ(MessageOf<EIdReadTimeout>([&] { io->ReadLnWait(); }),
            u"読み取りがタイム アウトしました。");
  EXPECT_EQ(io->InputBuffer()->Size(), 2);
  io->Data("0 OK\r\n");
  EXPECT_EQ(io->ReadLnWait(), u"250 OK");
  // An explicit time-out of 0 polls once.
  io->Silence();
  EXPECT_EQ(io->ReadLn(u"\n", 0), u"");
  EXPECT_EQ(io->waits.back(), 0);
}

TEST_F(IOHandlerTest, ReadLnWaitSkipsBlankLines) {
  io->Data("\r\n  \t \r\n\n221 bye \r\n");
  EXPECT_EQ(io->ReadLnWait(), u"221 bye");
  io->Data("\r\n\r\n\r\n");
  EXPECT_EQ(MessageOf<EIdReadLnWaitMaxAttemptsExceeded>([&] { io->ReadLnWait(3); }),
            u"読み取り最大試行行数を超えています。");
}

TEST_F(IOHandlerTest, PeerClosingAfterALine) {
  io->Data("221 bye\r\n").Eof();
  EXPECT_EQ(io->ReadLnWait(), u"221 bye");
  EXPECT_EQ(MessageOf<EIdConnClosedGracefully>([&] { io->ReadLnWait(); }),
            u"接続が正常に閉じられました。");
  EXPECT_TRUE(io->ClosedGracefully());
  EXPECT_FALSE(io->Connected());
  EXPECT_THROW(io->WriteLn(u"QUIT"), EIdConnClosedGracefully);
  EXPECT_TRUE(io->writes.empty());
}

TEST_F(IOHandlerTest, PeerClosingMidLineNeverReturnsThePartialLine) {
  io->Data("221 by").Eof();
  EXPECT_THROW(io->ReadLn(), EIdConnClosedGracefully);
  EXPECT_THROW(io->ReadLn(), EIdConnClosedGracefully);
  // The bytes received stay readable.
  EXPECT_EQ(io->InputBuffer()->ExtractToString(), u"221 by");
}

TEST_F(IOHandlerTest, TransportErrorsInReads) {
  io->ReadError(10054);
  try {
    io->ReadLn();
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10054);
  }
  EXPECT_TRUE(io->ClosedGracefully());
  EXPECT_FALSE(io->sourceOpen);

  // A tolerated time-out error is a time-out, not a close.
  auto h = MakeComponent<TScriptedIOHandler>();
  h->Open();
  h->Data("ab").ReadError(10060);
  EXPECT_EQ(h->ReadLn(), u"");
  EXPECT_TRUE(h->ReadLnTimedout());
  EXPECT_FALSE(h->ClosedGracefully());

  // With unread bytes, a connection-ending error is not raised by the read itself.
  auto k = MakeComponent<TScriptedIOHandler>();
  k->Open();
  k->Data("ab").ReadError(10053);
  EXPECT_THROW(k->ReadLn(), EIdConnClosedGracefully);
  EXPECT_EQ(k->InputBuffer()->Size(), 2);
}

TEST_F(IOHandlerTest, ReadingWithoutASource) {
  auto h = MakeComponent<TScriptedIOHandler>();
  EXPECT_EQ(h->ReadFromSource(false, 0, false), 0);  // no source, not asked to raise
  h->sourceOpen = true;                              // a source, but the handler was never opened
  h->Data("x");
  EXPECT_EQ(MessageOf<EIdNotConnected>([&] { h->ReadFromSource(true, 0, true); }),
            u"接続されていません");
  h->Open();
  h->script.clear();
  h->Silence();
  EXPECT_THROW(h->ReadFromSource(true, 5, true), EIdReadTimeout);
  h->Data("xy");
  EXPECT_TRUE(h->CheckForDataOnSource(0));
}

TEST_F(IOHandlerTest, ReadLnRFCUndoesDotStuffing) {
  io->Data("..abc\r\n.x\r\n.\r\n");
  bool end = true;
  EXPECT_EQ(io->ReadLnRFC(end), u".abc");
  EXPECT_FALSE(end);
  EXPECT_EQ(io->ReadLnRFC(end), u".x");
  EXPECT_EQ(io->ReadLnRFC(end), u".");
  EXPECT_TRUE(end);
}

TEST_F(IOHandlerTest, LineWrites) {
  const struct {
    std::u16string line;
    std::string sent;
  } rfc[] = {
      {u".", "..\r\n"},    {u"..", "...\r\n"},  {u"", "\r\n"},
      {u" .x", " .x\r\n"}, {u"a.b", "a.b\r\n"}, {u".abc", "..abc\r\n"},
  };
  for (const auto& row : rfc) {
    io->writes.clear();
    io->WriteLnRFC(row.line);
    ASSERT_EQ(io->writes.size(), 1u);
    EXPECT_EQ(io->writes[0], row.sent);
  }
  io->writes.clear();
  io->Write(u"");
  EXPECT_TRUE(io->writes.empty());
  io->WriteLn();
  io->WriteLn(u"H\u00E9");
  io->WriteLn(u"H\u00E9", IdTextEncoding_UTF8());
  EXPECT_EQ(io->writes, (std::vector<std::string>{"\r\n", "H?\r\n", "H\xC3\xA9\r\n"}));

  TStrings lines;
  lines.Add(u".");
  lines.Add(u"body");
  io->writes.clear();
  io->WriteRFCStrings(lines);
  EXPECT_EQ(io->writes, (std::vector<std::string>{"..\r\n", "body\r\n", ".\r\n"}));
}

TEST_F(IOHandlerTest, PartialWritesContinueWithTheRest) {
  io->maxWriteChunk = 3;
  int64_t progress = 0;
  io->OnWork = [&](TIdComponent*, TWorkMode mode, int64_t n) {
    if (mode == wmWrite) progress = n;
  };
  io->BeginWork(wmWrite);
  io->WriteLn(u"EHLO host");
  io->EndWork(wmWrite);
  EXPECT_EQ(io->Written(), "EHLO host\r\n");
  EXPECT_EQ(io->writes.size(), 4u);
  EXPECT_EQ(progress, 11);
}

TEST_F(IOHandlerTest, WriteErrorClosesAndRaises) {
  io->failWriteNumber = 1;
  io->writeError = 10054;
  try {
    io->WriteLn(u"DATA");
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10054);
  }
  EXPECT_TRUE(io->ClosedGracefully());
  EXPECT_FALSE(io->Opened());
}

TEST_F(IOHandlerTest, StringListLeavesInOneWrite) {
  TStrings lines;
  lines.Add(u"From: a");
  lines.Add(u"To: b");
  io->Write(lines);
  EXPECT_EQ(io->writes, (std::vector<std::string>{"From: a\r\nTo: b\r\n"}));
  EXPECT_FALSE(io->WriteBufferingActive());

  // Inside a write buffer opened by the caller, the list joins it and nothing is sent yet.
  io->writes.clear();
  io->WriteBufferOpen();
  io->Write(lines);
  EXPECT_TRUE(io->writes.empty());
  io->WriteBufferClose();
  EXPECT_EQ(io->writes.size(), 1u);
}

// Fails while encoding the line that contains "!".
class FailingEncoding : public TIdASCIIEncoding {
 public:
  int32_t GetByteCount(const char16_t* AChars, int32_t ACharCount) override {
    if (std::u16string_view(AChars, ACharCount).find(u'!') != std::u16string_view::npos) {
      throw EIdException(u"cannot encode");
    }
    return TIdASCIIEncoding::GetByteCount(AChars, ACharCount);
  }
  using TIdASCIIEncoding::GetByteCount;
};

TEST_F(IOHandlerTest, StringListFailingHalfWaySendsNothing) {
  TStrings lines;
  lines.Add(u"one");
  lines.Add(u"two!");
  lines.Add(u"three");
  EXPECT_THROW(io->Write(lines, false, std::make_shared<FailingEncoding>()), EIdException);
  EXPECT_TRUE(io->writes.empty());
  EXPECT_FALSE(io->WriteBufferingActive());
  // The transport failing on the single flush: also nothing half-sent, and buffering ends.
  io->failWriteNumber = 1;
  lines.Put(1, u"two");
  EXPECT_THROW(io->Write(lines), EIdSocketError);
  EXPECT_TRUE(io->writes.empty());
  EXPECT_FALSE(io->WriteBufferingActive());
}

TEST_F(IOHandlerTest, WriteBufferOperations) {
  io->WriteBufferOpen();
  io->Write(u"abc");
  io->WriteLn(u"def");
  EXPECT_TRUE(io->writes.empty());
  io->WriteBufferFlush(2);
  io->WriteBufferFlush(100);  // more than buffered: what there is
  EXPECT_EQ(io->writes, (std::vector<std::string>{"ab", "cdef\r\n"}));
  io->Write(u"gone");
  io->WriteBufferCancel();
  EXPECT_FALSE(io->WriteBufferingActive());
  EXPECT_EQ(io->writes.size(), 2u);

  // A threshold sends full pieces as soon as they are there.
  io->writes.clear();
  io->WriteBufferOpen(4);
  io->Write(u"0123456789");
  EXPECT_EQ(io->writes, (std::vector<std::string>{"0123", "4567"}));
  io->WriteBufferClose();
  EXPECT_EQ(io->writes.back(), "89");

  // A piece the transport refuses without closing is lost; the later pieces stay buffered.
  io->writes.clear();
  io->failWriteNumber = 6;  // the first piece below (five writes so far)
  io->writeError = 10009;   // not one the transport tolerates: raised, the connection stays
  io->WriteBufferOpen(4);
  io->Write(u"ab");
  EXPECT_THROW(io->Write(u"cdefghijkl"), EIdSocketError);
  EXPECT_TRUE(io->Opened());
  EXPECT_TRUE(io->writes.empty());
  EXPECT_EQ(io->WriteBufferThreshold(), 4);
  io->WriteBufferClose();
  EXPECT_EQ(io->writes, (std::vector<std::string>{"efghijkl"}));
  io->failWriteNumber = 0;

  // Close discards what waits in a write buffer.
  io->writes.clear();
  io->WriteBufferOpen();
  io->Write(u"never");
  io->Close();
  io->WriteBufferClose();
  EXPECT_TRUE(io->writes.empty());
}

TEST_F(IOHandlerTest, OpenResetsAndDefaultsAreSet) {
  auto h = MakeComponent<TScriptedIOHandler>();
  EXPECT_EQ(h->ReadTimeout(), IdTimeoutDefault);
  EXPECT_EQ(h->MaxLineLength(), 16384);
  EXPECT_EQ(h->MaxLineAction(), maException);
  EXPECT_EQ(h->RecvBufferSize(), 32768);
  EXPECT_EQ(h->SendBufferSize(), 32768);
  EXPECT_EQ(h->ConnectTimeout(), 0);
  EXPECT_EQ(h->DefStringEncoding(), IdTextEncoding_ASCII());
  h->SetDefStringEncoding({});
  EXPECT_EQ(h->DefStringEncoding(), IdTextEncoding_ASCII());
  h->Open();
  h->Data("x").Eof();
  EXPECT_THROW(h->ReadLn(), EIdConnClosedGracefully);
  h->Close();
  h->Open();
  EXPECT_FALSE(h->ClosedGracefully());
  EXPECT_TRUE(h->InputBufferIsEmpty());
  EXPECT_TRUE(h->Connected());
}

TEST_F(IOHandlerTest, ConsumedBytesAreReadProgress) {
  int64_t progress = 0;
  io->OnWork = [&](TIdComponent*, TWorkMode mode, int64_t n) {
    if (mode == wmRead) progress = n;
  };
  io->BeginWork(wmRead);
  io->Data("250 OK\r\n");
  io->ReadLn();
  io->EndWork(wmRead);
  EXPECT_EQ(progress, 8);
}

}  // namespace
