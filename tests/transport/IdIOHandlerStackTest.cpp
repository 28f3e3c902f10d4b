// SPDX-License-Identifier: MIT
#include "transport/IdIOHandlerStack.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/ScriptedServer.h"
#include "support/UnansweredListener.h"
#include "transport/IdGlobal.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

std::unique_ptr<TIdIOHandlerStack> Handler(uint16_t port, int32_t connectTimeout = 2000,
                                           int32_t readTimeout = 2000) {
  auto h = MakeComponent<TIdIOHandlerStack>();
  h->SetHost(u"127.0.0.1");
  h->SetPort(port);
  h->SetConnectTimeout(connectTimeout);
  h->SetReadTimeout(readTimeout);
  return h;
}

TEST(IdIOHandlerStackTest, OpenConnectsWithNagleOnAndReadsBackAddresses) {
  ScriptedServer server;
  server.Start();
  for (const int32_t connectTimeout : {0, 2000}) {  // direct connect and bounded connect
    auto h = Handler(server.Port(), connectTimeout);
    h->Open();
    ASSERT_TRUE(h->BindingAllocated());
    TIdSocketHandle* b = h->Binding();
    EXPECT_EQ(b->PeerIP(), u"127.0.0.1");
    EXPECT_EQ(b->PeerPort(), server.Port());
    EXPECT_EQ(b->IP(), u"127.0.0.1");
    EXPECT_TRUE(b->UseNagle());
    int32_t noDelay = -1;
    b->GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, noDelay);
    EXPECT_EQ(noDelay, 0);
    EXPECT_EQ(h->ReadLn(), u"220 scripted.test ESMTP ready");
    EXPECT_TRUE(h->Connected());
  }
}

// Whether the socket holds back partial segments (Linux TCP_CORK).
int Corked(TIdSocketHandle* b) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(static_cast<int>(b->Handle()), IPPROTO_TCP, TCP_CORK, &v, &len);
  return v;
}

// Coalescing corks the socket for a run of writes; a look at the connection that does not wait
// keeps it, but a read that waits for the peer's answer must send what is held first (else
// the answer would come only after the kernel's 200 ms cork limit), and Close ends it.
TEST(IdIOHandlerStackTest, CoalescingLastsUntilAReadWaitsForThePeer) {
  ScriptedServer server;
  server.Start();
  auto h = Handler(server.Port());
  h->Open();
  EXPECT_EQ(h->ReadLn(), u"220 scripted.test ESMTP ready");
  EXPECT_EQ(Corked(h->Binding()), 0);
  h->SetCoalescing(true);
  EXPECT_TRUE(h->Coalescing());
  EXPECT_EQ(Corked(h->Binding()), 1);
  EXPECT_TRUE(h->Connected());
  h->WriteLn(u"HELO me");
  EXPECT_EQ(Corked(h->Binding()), 1);
  EXPECT_EQ(h->ReadLn(), u"250 scripted.test");
  EXPECT_FALSE(h->Coalescing());
  EXPECT_EQ(Corked(h->Binding()), 0);

  h->SetCoalescing(true);
  h->Close();
  EXPECT_FALSE(h->Coalescing());
  h->Open();
  EXPECT_FALSE(h->Coalescing());
  EXPECT_EQ(Corked(h->Binding()), 0);
}

TEST(IdIOHandlerStackTest, RefusedConnectRaises10061WellBeforeTheTimeOut) {
  auto h = Handler(ClosedLoopbackPort(), 5000);
  const auto start = Clock::now();
  try {
    h->Open();
    ADD_FAILURE() << "connected to a closed port";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(std::u16string(e.ClassName()), u"EIdSocketError");
    EXPECT_EQ(e.LastError(), 10061);
    EXPECT_EQ(e.Message(), u"Socket エラー # 10061\r\n接続が拒否されました。");
  }
  EXPECT_LT(MsSince(start), 1000);
}

TEST(IdIOHandlerStackTest, ConnectTimeOutHoldsAndLeavesNothingOpen) {
  UnansweredListener silent;
  const int before = OpenDescriptors();
  auto h = Handler(silent.Port(), 700);
  const auto start = Clock::now();
  try {
    h->Open();
    ADD_FAILURE() << "connected to a port that never answers";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_EQ(std::u16string(e.ClassName()), u"EIdConnectTimeout");
    EXPECT_EQ(e.Message(), u"接続がタイムアウトしました。");
  }
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 690);
  EXPECT_LT(elapsed, 700 + 500);  // a blocking connect would hang far longer
  EXPECT_FALSE(h->BindingAllocated());
  EXPECT_FALSE(h->Opened());
  EXPECT_EQ(OpenDescriptors(), before);  // the socket is closed, not merely forgotten
}

// A session deadline also bounds the connect when it comes before the connect time-out.
TEST(IdIOHandlerStackTest, SessionDeadlineCutsTheConnectShort) {
  UnansweredListener silent;
  auto h = Handler(silent.Port(), 5000);
  h->SetSessionDeadline(Ticks64() + 500);
  const auto start = Clock::now();
  EXPECT_THROW(h->Open(), EIdSessionTimeout);
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 490);
  EXPECT_LT(elapsed, 1500);
  EXPECT_FALSE(h->BindingAllocated());
}

// A peer that accepts the connection and never reads: once the socket buffers are full, a write
// can take no more. The bounds end it rather than a send that would block for ever.
TEST(IdIOHandlerStackTest, BoundsEndAWriteToAPeerThatStopsReading) {
  struct Case {
    const char* name;
    bool lowSpeed;  // else the session deadline
    const char16_t* message;
  } const cases[] = {
      {"low-speed limit", true, RSSendTooSlow},
      {"session deadline", false, RSSessionTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;  // reads nothing after the greeting while no line ends arrive
    server.On("GREETING", Silence(4000));
    server.Start();
    auto h = Handler(server.Port());
    h->Open();
    if (c.lowSpeed) {
      h->SetSendLowSpeedLimit(1024, 700);
    } else {
      h->SetSessionDeadline(Ticks64() + 700);
    }
    const TIdBytes chunk(1 << 20, 'x');
    const auto start = Clock::now();
    std::u16string message;
    for (int i = 0; i < 200 && message.empty(); ++i) {
      try {
        h->Write(chunk);
      } catch (const EIdSessionTimeout& e) {
        message = e.Message();
      }
    }
    EXPECT_EQ(message, c.message);
    // The buffers fill in moments; the bound then ends the write.
    EXPECT_LT(MsSince(start), 3500);
    h->Close();
    server.Stop();
  }
}

TEST(IdIOHandlerStackTest, SilentServerTimesTheReadOut) {
  ScriptedServer server;
  server.Greeting(Silence(3000));
  server.Start();
  auto h = Handler(server.Port(), 2000, 300);
  h->Open();
  const auto start = Clock::now();
  EXPECT_THROW(h->ReadLnWait(1000), EIdReadTimeout);
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 1000);
  EXPECT_TRUE(h->Connected());  // a time-out does not end the connection
}

TEST(IdIOHandlerStackTest, ResetByPeerRaises10054AndConnectedAnswersFalse) {
  ScriptedServer server;
  server.On("NOOP", ResetConnection());
  server.Start();
  auto h = Handler(server.Port());
  h->Open();
  EXPECT_EQ(h->ReadLn(), u"220 scripted.test ESMTP ready");
  h->WriteLn(u"NOOP");
  try {
    h->ReadLn();
    ADD_FAILURE() << "read past a reset";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10054);
    EXPECT_EQ(e.Message(), u"Socket エラー # 10054\r\nピアにより接続がリセットされました。");
  }
  // The handler leaves its socket to the caller.
  EXPECT_TRUE(h->BindingAllocated());
  EXPECT_TRUE(h->Opened());
  // Writing to the reset connection is a socket error, not a SIGPIPE that ends the process.
  EXPECT_THROW(h->WriteLn(u"NOOP"), EIdSocketError);
  bool connected = true;
  EXPECT_NO_THROW(connected = h->Connected());
  EXPECT_FALSE(connected);
  h->Close();
  EXPECT_FALSE(h->BindingAllocated());
}

TEST(IdIOHandlerStackTest, ConnectedAnswersFalseWhenTheResetIsFoundThere) {
  ScriptedServer server;
  server.On("NOOP", ResetConnection());
  server.Start();
  auto h = Handler(server.Port());
  h->Open();
  EXPECT_EQ(h->ReadLn(), u"220 scripted.test ESMTP ready");
  h->WriteLn(u"NOOP");
  ASSERT_TRUE(server.WaitDialogues(1, 2000));
  ASSERT_TRUE(h->Readable(2000));  // the reset has arrived; nobody has read it yet
  bool connected = true;
  EXPECT_NO_THROW(connected = h->Connected());
  EXPECT_FALSE(connected);
}

TEST(IdIOHandlerStackTest, PeerCloseEndsReadsAfterTheLastLine) {
  ScriptedServer server;
  server.On("QUIT", Reply("221 bye").ThenClose());
  server.Start();
  auto h = Handler(server.Port());
  h->Open();
  h->ReadLn();
  h->WriteLn(u"QUIT");
  EXPECT_EQ(h->ReadLnWait(10), u"221 bye");
  try {
    h->ReadLnWait(10);
    ADD_FAILURE() << "read past the end";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), u"接続が正常に閉じられました。");
  }
  EXPECT_FALSE(h->BindingAllocated());
  EXPECT_FALSE(h->Connected());
}

TEST(IdIOHandlerStackTest, FreeingWithoutCloseShutsTheSocketDown) {
  ScriptedServer server;
  server.Start();
  {
    auto h = Handler(server.Port());
    h->Open();
    h->ReadLn();
  }
  // The server's dialogue ends only when it sees the end of the stream.
  EXPECT_TRUE(server.WaitDialogues(1, 2000));
}

TEST(IdIOHandlerStackTest, ReopenAfterCloseUsesAFreshSocket) {
  ScriptedServer server;
  server.Start();
  auto h = Handler(server.Port());
  h->Open();
  const uint16_t firstPort = h->Binding()->Port();
  h->Close();
  h->Open();
  EXPECT_EQ(h->ReadLn(), u"220 scripted.test ESMTP ready");
  EXPECT_NE(h->Binding()->Port(), firstPort);
  EXPECT_TRUE(server.WaitDialogues(1, 2000));
  EXPECT_EQ(server.Connections(), 2);
}

TEST(IdIOHandlerStackTest, LiteralAddressesAreNotLookedUp) {
  const uint16_t port = ClosedLoopbackPort();
  struct Case {
    TIdIPVersion version;
    const char16_t* host;
    bool resolving;        // hsResolving reported with the host
    const char16_t* peer;  // the address hsConnecting reports
  } const cases[] = {
      {Id_IPv4, u"127.0.0.1", false, u"127.0.0.1"},
      {Id_IPv4, u"localhost", true, u"127.0.0.1"},
      {Id_IPv6, u"::1", false, u"::1"},
      {Id_IPv6, u"0:0:0:0:0:0:0:1", false, u"0:0:0:0:0:0:0:1"},
      {Id_IPv6, u"LOCALHOST", true, u"::1"},
  };
  for (const Case& c : cases) {
    const std::string name = Utf16ToUtf8(c.host);
    auto h = Handler(port);
    h->SetIPVersion(c.version);
    h->SetHost(c.host);
    std::vector<std::pair<TIdStatus, std::u16string>> seen;
    h->OnStatus = [&](TIdComponent*, TIdStatus s, const std::u16string& text) {
      seen.emplace_back(s, text);
    };
    try {
      h->Open();
      ADD_FAILURE() << name << ": connected to a closed port";
    } catch (const EIdSocketError& e) {
      if (e.LastError() == 10047 && c.version == Id_IPv6) continue;  // no IPv6 here
      EXPECT_EQ(e.LastError(), 10061) << name;
    }
    std::vector<std::pair<TIdStatus, std::u16string>> expected;
    if (c.resolving)
      expected.emplace_back(hsResolving, Format(IdStatusText(hsResolving), {c.host}));
    expected.emplace_back(hsConnecting, Format(IdStatusText(hsConnecting), {c.peer}));
    EXPECT_EQ(seen, expected) << name;
  }
}

TEST(IdIOHandlerStackTest, PlainSocketHandlerIsTheDefaultClass) {
  std::unique_ptr<TIdIOHandler> own = TIdIOHandler::MakeDefaultIOHandler();
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(own.get()), nullptr);
  EXPECT_EQ(own->ReadTimeout(), IdTimeoutDefault);  // constructed completely

  std::unique_ptr<TIdComponent> owner = MakeComponent<TIdComponent>();
  TIdIOHandler* owned = TIdIOHandler::MakeDefaultIOHandler(owner.get());
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(owned), nullptr);
  ASSERT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0), owned);
}

TEST(IdIOHandlerStackTest, Destination) {
  struct Case {
    const char16_t* destination;
    uint16_t defaultPort;
    const char16_t* host;
    int32_t port;
    const char16_t* readBack;
  } const cases[] = {
      {u"smtp.example:587", 0, u"smtp.example", 587, u"smtp.example:587"},
      {u"smtp.example: 465 ", 0, u"smtp.example", 465, u"smtp.example:465"},
      {u"smtp.example:smtp", 0, u"smtp.example", 0, u"smtp.example"},
      {u"smtp.example:25", 25, u"smtp.example", 25, u"smtp.example"},
      {u"smtp.example:99999", 25, u"smtp.example", 25, u"smtp.example"},
      {u"a:b:2525", 0, u"a:b", 2525, u"a:b:2525"},
      {u"no-colon", 0, u"old", 42, u"old:42"},
  };
  for (const Case& c : cases) {
    auto h = MakeComponent<TIdIOHandlerStack>();
    h->SetHost(u"old");
    h->SetPort(42);
    h->SetDefaultPort(c.defaultPort);
    h->SetDestination(c.destination);
    EXPECT_EQ(h->Host(), c.host) << Utf16ToUtf8(c.destination);
    EXPECT_EQ(h->Port(), c.port) << Utf16ToUtf8(c.destination);
    EXPECT_EQ(h->GetDestination(), c.readBack) << Utf16ToUtf8(c.destination);
  }
}

}  // namespace
