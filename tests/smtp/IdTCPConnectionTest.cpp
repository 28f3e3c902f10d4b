// SPDX-License-Identifier: MIT
#include "smtp/IdTCPConnection.h"

#include <gtest/gtest.h>

#include <optional>

#include "smtp/IdReplySMTP.h"
#include "support/ScriptedServer.h"
#include "transport/IdIOHandlerStack.h"

namespace {

// The command channel as the SMTP client uses it: SMTP replies, QUIT when disconnecting.
class SmtpChannel : public TIdTCPConnection {
 public:
  explicit SmtpChannel(TComponent* owner) : TIdTCPConnection(owner) {}
  // Disconnect calls this hook to send QUIT and expect 221; the tests below show it runs only
  // while the handler is open, and a 500 answer to it does not escape Disconnect(true).
  void DisconnectNotifyPeer() override { SendCmd(u"QUIT", 221); }

 protected:
  // Returning the SMTP reply class makes replies parse with enhanced codes and makes a disallowed
  // code raise EIdSMTPReplyError, as the cases below expect.
  const TIdReplyClass& GetReplyClass() override { return TIdReplySMTP::Class(); }
};

// Flattens a reply's text into lines so it can be compared with a vector of expected lines.
std::vector<std::u16string> Texts(const TIdReply& reply) { return reply.Text().Lines(); }

// A connection with an open handler to the server, the greeting already read.
struct Session {
  // Declared before channel, so the handler is destroyed after the channel that points at it.
  std::unique_ptr<TIdIOHandlerStack> handler = MakeComponent<TIdIOHandlerStack>();
  std::unique_ptr<SmtpChannel> channel = MakeComponent<SmtpChannel>();

  // The read timeout defaults to 2000 ms; the silent-server case passes 300 so its EIdReadTimeout
  // comes quickly.
  explicit Session(const ScriptedServer& server, int32_t readTimeout = 2000) {
    handler->SetHost(u"127.0.0.1");
    handler->SetPort(server.Port());
    handler->SetConnectTimeout(2000);
    handler->SetReadTimeout(readTimeout);
    channel->SetIOHandler(handler.get());
    handler->Open();
  }
  // The static_cast relies on GetReplyClass above making LastCmdResult an SMTP reply.
  TIdReplySMTP& Last() { return static_cast<TIdReplySMTP&>(channel->LastCmdResult()); }
};

// Each case gets a fresh server that answers NOOP with the scripted reply, then checks either the
// returned code or the thrown error, and that the reply stays readable afterwards.
TEST(IdTCPConnectionTest, CommandsAgainstScriptedReplies) {
  struct Case {
    const char* name;
    ServerAction answer;
    // An empty set accepts any code, as the 502 case shows.
    TIdReplyCodes allowed;
    int16_t code;  // the reply's code
    bool refused;  // raised EIdSMTPReplyError
    // The reply lines without code and enhanced code; blank lines in the reply do not appear here.
    std::vector<std::u16string> text;
  } const cases[] = {
      {"three lines, checked after the whole reply",
       Reply({"250-first", "251-second", "252 third"}),
       {250},
       250,
       false,
       {u"first", u"second", u"third"}},
      {"blank lines between reply lines",
       Reply({"250-first", "", "   ", "250 second"}),
       {250},
       250,
       false,
       {u"first", u"second"}},
      {"LF-only line ends, one byte at a time",
       Reply({"250-a", "250 b"}).LfOnly().ByteByByte(),
       {250},
       250,
       false,
       {u"a", u"b"}},
      {"one of several allowed codes",
       Reply("334 VXNlcm5hbWU6"),
       {235, 334},
       334,
       false,
       {u"VXNlcm5hbWU6"}},
      {"any code when none is required",
       Reply("502 5.5.1 not implemented"),
       {},
       502,
       false,
       {u"not implemented"}},
      {"refused with an enhanced code",
       Reply("535 5.7.8 Authentication credentials invalid"),
       {235, 334},
       535,
       true,
       {u"Authentication credentials invalid"}},
      {"refused multi-line",
       Reply({"554-5.7.1 no", "554 5.7.1 never"}),
       {250},
       554,
       true,
       {u"no", u"never"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.On("NOOP", c.answer);
    server.Start();
    Session s(server);
    // The greeting must be read first, or SendCmd would take the 220 as NOOP's answer.
    EXPECT_EQ(s.channel->GetResponse(220), 220);
    try {
      EXPECT_EQ(s.channel->SendCmd(u"NOOP", c.allowed), c.code);
      EXPECT_FALSE(c.refused);
    } catch (const EIdSMTPReplyError& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.ErrorCode(), c.code);
      std::u16string message;
      // The message is each text line followed by CRLF, e.g. "no\r\nnever\r\n" for the refused
      // multi-line case.
      for (const auto& line : c.text) message += line + u"\r\n";
      EXPECT_EQ(e.Message(), message);
      EXPECT_TRUE(e.EnhancedCode().Available());
    }
    // The refused reply stays readable after the exception.
    EXPECT_EQ(s.Last().NumericCode(), c.code);
    EXPECT_EQ(Texts(s.Last()), c.text);
    // Disconnect(true) sends QUIT through DisconnectNotifyPeer, so the transcript must end with
    // it.
    s.channel->Disconnect(true);
    ASSERT_TRUE(server.WaitDialogues(1, 2000));
    EXPECT_EQ(server.Transcript(), (std::vector<std::string>{"NOOP", "QUIT"}));
  }
}

TEST(IdTCPConnectionTest, SingleCodeFormAndEnhancedCodeOf535) {
  ScriptedServer server;
  server.On("EHLO", Reply("502 5.5.1 EHLO not supported"));
  server.On("AUTH-USER", Reply("535 5.7.8 Authentication credentials invalid"));
  server.Start();
  Session s(server);
  s.channel->GetResponse(220);
  // The single-argument form checks no code, so 502 comes back instead of raising.
  EXPECT_EQ(s.channel->SendCmd(u"EHLO client.test"), 502);  // -1: any code
  EXPECT_EQ(s.channel->SendCmd(u"AUTH LOGIN", {235, 334}), 334);
  try {
    // The script's AUTH-USER step answers the first payload sent after AUTH LOGIN.
    s.channel->SendCmd(u"dXNlcg==", {235, 334});
    ADD_FAILURE() << "535 accepted";
  } catch (const EIdSMTPReplyError& e) {
    EXPECT_EQ(e.ErrorCode(), 535);
    // "5.7.8" splits into class 5, subject 7 and detail 8.
    EXPECT_EQ(e.EnhancedCode().StatusClass(), 5u);
    EXPECT_EQ(e.EnhancedCode().Subject(), 7u);
    EXPECT_EQ(e.EnhancedCode().Details(), 8u);
    EXPECT_EQ(e.Message(), u"Authentication credentials invalid\r\n");
  }
  // The default 250 is not the required 251, so this raises, yet that 250 still becomes the last
  // reply.
  EXPECT_THROW(s.channel->SendCmd(u"MAIL FROM:<a@example.test>", 251), EIdSMTPReplyError);
  EXPECT_EQ(s.channel->LastCmdResult().NumericCode(), 250);
}

TEST(IdTCPConnectionTest, AllowedCodeAsText) {
  ScriptedServer server;
  server.On("NOOP", Reply("550 5.1.1 no"));
  server.Start();
  Session s(server);
  // The text form returns the code as text.
  EXPECT_EQ(s.channel->GetResponse(std::u16string(u"220")), u"220");
  // Rechecks the reply already read; an empty allowed code accepts any.
  EXPECT_EQ(s.channel->CheckResponse(u"220", u""), u"220");  // empty: any code
  // Writing straight to the handler skips SendCmd, so the next GetResponse reads NOOP's answer.
  s.handler->WriteLn(u"NOOP");
  try {
    s.channel->GetResponse(std::u16string(u"250"));
    ADD_FAILURE() << "550 accepted";
  } catch (const EIdSMTPReplyError& e) {
    EXPECT_EQ(e.ErrorCode(), 550);
    EXPECT_EQ(e.Message(), u"no\r\n");
  }
  EXPECT_EQ(s.channel->LastCmdResult().Code(), u"550");
}

// A read that fails before the final line of a reply leaves the last reply at the greeting.
TEST(IdTCPConnectionTest, FailedRepliesKeepThePreviousLastReply) {
  struct Case {
    const char* name;
    ServerAction answer;
    int32_t readTimeout;
  } const cases[] = {
      {"closed in the middle of a multi-line reply", CloseMidLine("250-first\r\n250-sec"), 2000},
      {"silent after the first line of a reply", Reply("250-first"), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.On("NOOP", c.answer);
    server.Start();
    Session s(server, c.readTimeout);
    s.channel->GetResponse(220);
    // A closed connection and a silent one raise different exceptions, chosen by the kind of
    // scripted action.
    if (c.answer.kind == ServerAction::Kind::CloseMidLine) {
      EXPECT_THROW(s.channel->SendCmd(u"NOOP", 250), EIdConnClosedGracefully);
    } else {
      EXPECT_THROW(s.channel->SendCmd(u"NOOP", 250), EIdReadTimeout);
    }
    EXPECT_EQ(s.channel->LastCmdResult().NumericCode(), 220);
    EXPECT_EQ(Texts(s.channel->LastCmdResult()),
              (std::vector<std::u16string>{u"scripted.test ESMTP ready"}));
  }
}

// A reply that does not start with a numeric code raises a plain EIdException and, unlike the read
// failures above, empties the last reply.
TEST(IdTCPConnectionTest, MalformedCodeLeavesAnEmptyReply) {
  ScriptedServer server;
  server.Greeting(Reply("abc"));
  server.Start();
  Session s(server);
  try {
    s.channel->GetResponse(220);
    ADD_FAILURE() << "malformed code accepted";
  } catch (const EIdException& e) {
    EXPECT_EQ(std::u16string(e.ClassName()), u"EIdException");
    EXPECT_EQ(e.Message(), u"リプライ コードが不正です: abc");
  }
  EXPECT_EQ(s.channel->LastCmdResult().Code(), u"");
  EXPECT_EQ(s.channel->LastCmdResult().Text().Count(), 0);
}

// The short line is 29 characters, so 10000 lines hold about 290000, below 1048576; the long line
// is 12004 characters, so the character ceiling is passed after about 88 lines.
TEST(IdTCPConnectionTest, EndlessReplyStopsAtTheCeiling) {
  // Short lines reach the line ceiling first, long ones the character ceiling.
  for (const std::string& line :
       {std::string("250-this reply goes on and on"), "250-" + std::string(12000, 'x')}) {
    ScriptedServer server;
    server.On("NOOP", Flood(line));
    server.Start();
    Session s(server);
    s.channel->GetResponse(220);
    try {
      s.channel->SendCmd(u"NOOP", 250);
      ADD_FAILURE() << "endless reply accepted";
    } catch (const EIdReplyTooLong& e) {
      EXPECT_EQ(std::u16string(e.ClassName()), u"EIdReplyTooLong");
      EXPECT_EQ(e.Message(), u"リプライが長すぎます (上限 10000 行、1048576 文字)。");
    }
    // A reply stopped at the ceiling does not replace the greeting as the last reply.
    EXPECT_EQ(s.channel->LastCmdResult().NumericCode(), 220);
    // Disconnect(false) closes the handler without sending QUIT.
    s.channel->Disconnect(false);
    EXPECT_FALSE(s.handler->Opened());
    EXPECT_TRUE(server.WaitDialogues(1, 5000));
  }
}

// Blank lines are skipped rather than stored, so an endless run of them ends in
// EIdReadLnWaitMaxAttemptsExceeded instead of the ceiling.
TEST(IdTCPConnectionTest, EndlessEmptyLinesAreGivenUp) {
  ScriptedServer server;
  server.On("NOOP", Flood(""));
  server.Start();
  Session s(server);
  s.channel->GetResponse(220);
  EXPECT_THROW(s.channel->SendCmd(u"NOOP", 250), EIdReadLnWaitMaxAttemptsExceeded);
  EXPECT_EQ(s.channel->LastCmdResult().NumericCode(), 220);
  s.channel->Disconnect(false);
  EXPECT_TRUE(server.WaitDialogues(1, 5000));
}

// IdMaxReplyLines - 1 continuation lines plus the final one make exactly IdMaxReplyLines, which is
// still accepted.
TEST(IdTCPConnectionTest, LongestAcceptedReply) {
  // Exactly at the line ceiling the reply is still whole.
  std::vector<std::string> lines(IdMaxReplyLines - 1, "250-x");
  lines.push_back("250 end");
  ScriptedServer server;
  server.On("NOOP", Reply(lines));
  server.Start();
  Session s(server);
  s.channel->GetResponse(220);
  EXPECT_EQ(s.channel->SendCmd(u"NOOP", 250), 250);
  EXPECT_EQ(s.channel->LastCmdResult().Text().Count(), IdMaxReplyLines);
}

TEST(IdTCPConnectionTest, DisconnectTellsThePeerOnlyWhileConnected) {
  {
    ScriptedServer server;
    server.Start();
    Session s(server);
    s.channel->GetResponse(220);
    int disconnected = 0;
    // Counts how often the disconnect event fires; it must fire once even though Disconnect is
    // called twice.
    s.channel->OnDisconnected = [&](TIdTCPConnection*) { ++disconnected; };
    s.channel->Disconnect();
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(s.handler->Opened());
    // Disconnect closes the handler but keeps it attached.
    EXPECT_EQ(s.channel->IOHandler(), s.handler.get());  // still attached
    s.channel->Disconnect();                             // not open any more: nothing happens
    EXPECT_EQ(disconnected, 1);
    ASSERT_TRUE(server.WaitDialogues(1, 2000));
    EXPECT_EQ(server.Transcript(), std::vector<std::string>{"QUIT"});
  }
  // With quitFails the server answers QUIT with 500 and closes; otherwise it closes right after
  // NOOP, so QUIT goes to a peer that is gone.
  for (const bool quitFails : {false, true}) {
    SCOPED_TRACE(quitFails ? "QUIT answered with 500" : "peer already gone");
    ScriptedServer server;
    if (quitFails) {
      server.On("QUIT", Reply("500 5.5.1 what?").ThenClose());
    } else {
      server.On("NOOP", Reply("250 bye").ThenClose());
    }
    server.Start();
    Session s(server);
    s.channel->GetResponse(220);
    if (!quitFails) {
      s.channel->SendCmd(u"NOOP", 250);
      ASSERT_TRUE(server.WaitDialogues(1, 2000));
    }
    // Neither a refused QUIT nor a vanished peer escapes Disconnect(true); the handler still ends
    // closed with its binding freed.
    EXPECT_NO_THROW(s.channel->Disconnect(true));
    EXPECT_FALSE(s.handler->Opened());
    EXPECT_FALSE(s.handler->BindingAllocated());
    ASSERT_TRUE(server.WaitDialogues(1, 2000));
    const std::vector<std::string> wrote = server.Transcript();
    // QUIT is recorded only while the server still reads.
    EXPECT_EQ(wrote.back(), quitFails ? "QUIT" : "NOOP");
  }
}

// Without a handler, sending and reading both raise EIdNotConnected, while Disconnect does
// nothing.
TEST(IdTCPConnectionTest, WithoutHandlerNothingIsSentOrRead) {
  auto channel = MakeComponent<SmtpChannel>();
  try {
    channel->SendCmd(u"NOOP");
    ADD_FAILURE() << "sent without a handler";
  } catch (const EIdNotConnected& e) {
    EXPECT_EQ(e.Message(), u"接続されていません");
  }
  EXPECT_THROW(channel->GetResponse(220), EIdNotConnected);
  EXPECT_FALSE(channel->Connected());
  EXPECT_NO_THROW(channel->Disconnect());
}

TEST(IdTCPConnectionTest, DestroyedHandlerIsForgotten) {
  auto channel = MakeComponent<SmtpChannel>();
  auto handler = MakeComponent<TIdIOHandlerStack>();
  channel->SetIOHandler(handler.get());
  EXPECT_EQ(channel->IOHandler(), handler.get());
  // Socket is the same handler seen as a TIdIOHandler.
  EXPECT_EQ(static_cast<TIdIOHandler*>(channel->Socket()), handler.get());
  EXPECT_EQ(handler->WorkTarget(), channel.get());
  // Destroying the handler clears the channel's IOHandler and Socket, so later commands raise
  // EIdNotConnected rather than reaching freed memory.
  handler.reset();
  EXPECT_EQ(channel->IOHandler(), nullptr);
  EXPECT_EQ(channel->Socket(), nullptr);
  EXPECT_THROW(channel->SendCmd(u"NOOP"), EIdNotConnected);

  // Replacing a handler releases the old one; a managed one is destroyed with the channel.
  auto first = MakeComponent<TIdIOHandlerStack>();
  channel->SetIOHandler(first.get());
  // The channel owns a managed handler; taking it detaches first, whose WorkTarget becomes null.
  channel->SetManagedIOHandler(MakeComponent<TIdIOHandlerStack>());
  EXPECT_TRUE(channel->ManagedIOHandler());
  EXPECT_EQ(first->WorkTarget(), nullptr);
  // Setting a plain handler again destroys the managed one the channel owned.
  channel->SetIOHandler(first.get());  // destroys the managed one
  EXPECT_FALSE(channel->ManagedIOHandler());
  channel.reset();
  // The channel's destruction leaves first, which it did not own, alive and closed.
  EXPECT_FALSE(first->Opened());
}

}  // namespace
