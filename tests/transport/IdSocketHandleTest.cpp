// SPDX-License-Identifier: MIT
#include "transport/IdSocketHandle.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/ScriptedServer.h"
#include "support/UnansweredListener.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class IdSocketHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { TIdStack::IncUsage(); }
  void TearDown() override { TIdStack::DecUsage(); }

  // A socket bound to any address, aimed at the loopback port.
  void Prepare(TIdSocketHandle& s, uint16_t port) {
    s.AllocateSocket();
    s.Bind();
    s.SetPeer(u"127.0.0.1", port);
  }
};

TEST_F(IdSocketHandleTest, AllocateReadsBackStreamTypeAndNagle) {
  TIdSocketHandle s;
  s.SetUseNagle(false);  // no socket yet: only the wish is stored
  s.AllocateSocket();
  EXPECT_TRUE(s.HandleAllocated());
  EXPECT_EQ(s.SocketType(), Id_SOCK_STREAM);
  EXPECT_TRUE(s.UseNagle());  // read back from the fresh socket
  s.Bind();
  EXPECT_EQ(s.IP(), u"0.0.0.0");
  EXPECT_NE(s.Port(), 0);
  int32_t reuse = -1;
  s.GetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, reuse);
  EXPECT_EQ(reuse, 0);
  EXPECT_THROW(s.SetIPVersion(Id_IPv6), EIdCannotSetIPVersionWhenConnected);
  s.CloseSocket();
  s.CloseSocket();  // twice is harmless
  EXPECT_FALSE(s.HandleAllocated());
  EXPECT_EQ(s.Handle(), Id_INVALID_SOCKET);
  EXPECT_THROW(s.Readable(0), EIdConnClosedGracefully);
}

TEST_F(IdSocketHandleTest, PortRangeBind) {
  // A port the system hands out, kept busy by another socket bound to it.
  TIdSocketHandle busy;
  busy.AllocateSocket();
  busy.Bind();
  const uint16_t taken = busy.Port();

  TIdSocketHandle s;
  s.AllocateSocket();
  s.SetClientPortMin(taken);
  s.SetClientPortMax(static_cast<uint16_t>(taken - 1));
  try {
    s.Bind();
    ADD_FAILURE() << "inverted range accepted";
  } catch (const EIdInvalidPortRange& e) {
    EXPECT_EQ(e.Message(), Format(u"ポート範囲 (%d - %d) が無効です", {taken, taken - 1}));
  }
  s.SetClientPortMax(taken);
  try {
    s.Bind();
    ADD_FAILURE() << "busy port bound";
  } catch (const EIdCanNotBindPortInRange& e) {
    EXPECT_EQ(e.Message(), Format(u"ポート範囲 (%d - %d) にバインドできません", {taken, taken}));
  }
  busy.CloseSocket();
  s.Bind();
  EXPECT_EQ(s.Port(), taken);

  // A fixed port that is taken fails with the bind error, the cause kept inside.
  TIdSocketHandle other;
  other.AllocateSocket();
  other.SetPort(taken);
  try {
    other.Bind();
    ADD_FAILURE() << "busy port bound";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), u"ソケットをバインドできませんでした。");
    try {
      std::rethrow_exception(e.InnerException());
    } catch (const EIdSocketError& inner) {
      EXPECT_EQ(inner.LastError(), 10048);
    }
  }
}

TEST_F(IdSocketHandleTest, RefusedConnectRaisesAtOnce) {
  for (const int32_t timeout : {-1, 5000}) {
    TIdSocketHandle s;
    Prepare(s, ClosedLoopbackPort());
    const auto start = Clock::now();
    try {
      if (timeout < 0) {
        s.Connect();
      } else {
        s.ConnectWithin(timeout);
      }
      ADD_FAILURE() << "connected to a closed port";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), 10061);
      EXPECT_EQ(e.Message(), u"Socket エラー # 10061\r\n接続が拒否されました。");
    }
    EXPECT_LT(MsSince(start), 1000);
  }
}

TEST_F(IdSocketHandleTest, ConnectWithinGivesUpAtTheDeadline) {
  UnansweredListener silent;
  TIdSocketHandle s;
  Prepare(s, silent.Port());
  const auto start = Clock::now();
  EXPECT_FALSE(s.ConnectWithin(500));
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 490);
  EXPECT_LT(elapsed, 900);
  EXPECT_TRUE(s.HandleAllocated());  // closing is the caller's business
}

TEST_F(IdSocketHandleTest, ConnectReadsBackBothEndsAndLeavesTheSocketBlocking) {
  ScriptedServer server;
  server.Start();
  TIdSocketHandle s;
  Prepare(s, server.Port());
  ASSERT_TRUE(s.ConnectWithin(2000));
  EXPECT_EQ(s.PeerIP(), u"127.0.0.1");
  EXPECT_EQ(s.PeerPort(), server.Port());
  EXPECT_EQ(s.IP(), u"127.0.0.1");
  EXPECT_NE(s.Port(), 0);
  // A non-blocking socket would fail this receive (nothing has arrived yet) with a time-out.
  TIdBytes buffer(4);
  EXPECT_EQ(s.Receive(buffer), 4);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "220 ");
}

}  // namespace
