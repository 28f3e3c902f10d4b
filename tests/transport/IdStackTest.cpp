// SPDX-License-Identifier: MIT
#include "transport/IdStack.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/SocketErrors.h"
#include "platform/System.h"

namespace {

// Holds one usage of the stack for the test's duration.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override { TIdStack::IncUsage(); }
  void TearDown() override { TIdStack::DecUsage(); }
};

// Spaces around a number are tolerated (" 10 .1.2. 3" passes), but a sign, a fifth part, an empty
// part, a trailing dot or any part above 255 fails it.
TEST_F(StackTest, IsIPAcceptsFourNumbersUpTo255) {
  const struct {
    const char16_t* text;
    bool ip;
  } rows[] = {
      {u"127.0.0.1", true},   {u"0.0.0.0", true},    {u"255.255.255.255", true},
      {u" 10 .1.2. 3", true}, {u"256.1.1.1", false}, {u"1.2.3", false},
      {u"1.2.3.4.5", false},  {u"1.2.3.4.", false},  {u"1..2.3", false},
      {u"a.b.c.d", false},    {u"", false},          {u"-1.2.3.4", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(GStack->IsIP(row.text), row.ip) << Utf16ToUtf8(row.text);
  }
}

TEST_F(StackTest, ResolveHostShortCuts) {
  // The name localhost is matched without regard to case, and an address already in dotted form
  // comes back unchanged.
  EXPECT_EQ(GStack->ResolveHost(u"localhost"), u"127.0.0.1");
  EXPECT_EQ(GStack->ResolveHost(u"LocalHost"), u"127.0.0.1");
  EXPECT_EQ(GStack->ResolveHost(u"10.1.2.3"), u"10.1.2.3");
  EXPECT_EQ(GStack->ResolveHost(u"LOCALHOST", Id_IPv6), u"::1");
  // An IPv6 answer is written out in full: "fe80::1" comes back with all eight groups, the omitted
  // zeros as 0.
  EXPECT_EQ(GStack->ResolveHost(u"fe80::1", Id_IPv6), u"fe80:0:0:0:0:0:0:1");
  try {
    // A value cast to TIdIPVersion that the stack has no address family for is refused with
    // EIdIPVersionUnsupported.
    GStack->ResolveHost(u"localhost", static_cast<TIdIPVersion>(5));
    FAIL() << "no exception";
  } catch (const EIdIPVersionUnsupported& e) {
    EXPECT_EQ(e.Message(), u"要求した IP バージョン/アドレス ファミリはサポートされていません。");
  }
}

TEST_F(StackTest, HostByNameGivesFirstIPv4Address) {
  EXPECT_EQ(GStack->HostByName(u"localhost"), u"127.0.0.1");
  EXPECT_FALSE(GStack->HostName().empty());
  // Not a dotted address, so it goes to the resolver, which reads it as a number form or fails.
  try {
    GStack->ResolveHost(u"256.1.1.1");
    FAIL() << "256.1.1.1 resolved";
  } catch (const EIdSocketError& e) {
    EXPECT_NE(e.LastError(), 0);
  }
}

TEST_F(StackTest, UnknownNameRaisesHostNotFound) {
  try {
    GStack->ResolveHost(u"no-such-host.invalid");
    FAIL() << "resolved";
  } catch (const EIdSocketError& e) {
    // scripts/test.sh runs the suite with no network but a local resolver that knows no
    // names; there the answer must be the definite "not found". Elsewhere an unreachable
    // resolver only makes the question moot.
    if (e.LastError() == Id_WSATRY_AGAIN && std::getenv("DAVOZAVEV_LOCAL_RESOLVER") == nullptr)
      GTEST_SKIP() << "no resolver reachable";
    // 11001 is the number SocketErrorText words as host not found, the definite answer, as against
    // the try-again one skipped above.
    EXPECT_EQ(e.LastError(), 11001);
    EXPECT_EQ(e.Message(), u"Socket エラー # 11001\r\nホストが見つかりません。");
  }
}

TEST_F(StackTest, ErrorMessagesAndClasses) {
  EXPECT_EQ(GStack->WSTranslateSocketErrorMsg(10061),
            u"Socket エラー # 10061\r\n接続が拒否されました。");
  EXPECT_EQ(GStack->WSTranslateSocketErrorMsg(10066),
            u"Socket エラー # 10066\r\nディレクトリが空ではありません");
  // For 11004 nothing follows the line break, while SocketErrorText below does have words for it.
  EXPECT_EQ(GStack->WSTranslateSocketErrorMsg(11004), u"Socket エラー # 11004\r\n");
  try {
    // 10038 raises the subclass EIdNotASocket, which still carries the number and reports its own
    // class name.
    GStack->RaiseSocketError(10038);
  } catch (const EIdNotASocket& e) {
    EXPECT_EQ(e.LastError(), 10038);
    EXPECT_EQ(std::u16string(e.ClassName()), u"EIdNotASocket");
  }
  try {
    GStack->RaiseSocketError(10054);
  } catch (const EIdNotASocket&) {
    FAIL() << "10054 is not 10038";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10054);
    EXPECT_STREQ(e.what(), "Socket エラー # 10054\r\nピアにより接続がリセットされました。");
  }
}

// Every number the stack can raise has words for a transcript: whatever errno a socket call
// leaves and whatever a name lookup answers becomes a number with a text of its own, the
// system's text where the errno has no counterpart. The messages keep their fixed texts.
TEST(SocketErrorTextTest, EveryReportableNumberHasItsOwnText) {
  // The text of a number with no entry of its own; every checked number must differ from it.
  const std::u16string unknown = SocketErrorText(99999);
  auto check = [&](int32_t number, const std::string& from) {
    const std::u16string text = SocketErrorText(number);
    EXPECT_FALSE(text.empty()) << from << " -> " << number;
    EXPECT_NE(text, unknown) << from << " -> " << number;
    // Numbers below 10000 are taken as errno values, so their text must be the system's own; 8 is
    // left out because the table below holds it to a fixed text.
    if (number > 0 && number < 10000 && number != 8) {
      EXPECT_EQ(text, SysErrorMessage(number)) << from << " -> " << number;
    }
  };
  // errno values run from 1 to EHWPOISON (133) on Linux.
  for (int err = 1; err <= 133; ++err) {
    check(SocketErrors::FromErrno(err), "errno " + std::to_string(err));
  }
  for (const int eai :
       {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_ADDRFAMILY, EAI_FAMILY, EAI_SOCKTYPE,
        EAI_SERVICE, EAI_MEMORY, EAI_BADFLAGS, EAI_OVERFLOW, EAI_SYSTEM, EAI_IDN_ENCODE, -12345}) {
    // Each resolver code is checked with errno 0 and with EPROTO beside it, and -12345 is a code
    // outside the known ones; every combination must still come out as a worded number.
    check(SocketErrors::FromResolverError(eai, 0), "resolver " + std::to_string(eai));
    check(SocketErrors::FromResolverError(eai, EPROTO), "resolver " + std::to_string(eai));
  }
  const struct {
    int32_t number;
    const char16_t* text;
  } named[] = {
      {10061, u"connection refused (nothing listens on that port, or a firewall rejected it)"},
      {10051, u"network unreachable (no route to the address)"},
      {11001, u"host not found (no name server knows the name)"},
      {11002, u"temporary failure in name resolution (no name server answered; try again later)"},
      {11003, u"non-recoverable failure in name resolution (the name server refused or failed)"},
      {11004, u"no address for the name (it exists but has no address of the kind asked for)"},
      {8, u"not enough memory"},
  };
  for (const auto& row : named) EXPECT_EQ(SocketErrorText(row.number), row.text) << row.number;
  EXPECT_EQ(unknown, u"unknown socket error");
}

TEST_F(StackTest, CheckForSocketErrorReturnsIgnoredErrors) {
  // The socket is closed at once, so s names a descriptor that is no longer open.
  const TIdStackSocketHandle s = GStack->NewSocketHandle(Id_SOCK_STREAM, 0);
  GStack->WSCloseSocket(s);
  // A receive on a closed descriptor fails with 10009, which an ignore list can let through.
  TIdBytes buffer(16);
  try {
    GStack->Receive(s, buffer);
    FAIL() << "receive on closed socket";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10009);
  }
  EXPECT_EQ(GStack->CheckForSocketError(5), 5);
  // An ignore list lets through only the errors it names; a failure whose error is not among them
  // still raises.
  EXPECT_THROW(GStack->CheckForSocketError(Id_SOCKET_ERROR, {10054}), EIdSocketError);
}

TEST_F(StackTest, LoopbackConnectSendReceive) {
  const TIdStackSocketHandle server = GStack->NewSocketHandle(Id_SOCK_STREAM, 0);
  GStack->Bind(server, u"127.0.0.1", 0);
  std::u16string ip;
  uint16_t port = 0;
  // Preset to IPv6, so reading back IPv4 shows that GetSocketName wrote it.
  TIdIPVersion version = Id_IPv6;
  GStack->GetSocketName(server, ip, port, version);
  EXPECT_EQ(ip, u"127.0.0.1");
  EXPECT_EQ(version, Id_IPv4);
  ASSERT_GT(port, 0);
  // Connecting to a bound socket that does not listen is refused.
  const TIdStackSocketHandle client = GStack->NewSocketHandle(Id_SOCK_STREAM, 0);
  try {
    GStack->Connect(client, u"127.0.0.1", port);
    FAIL() << "connected";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10061);
  }
  EXPECT_EQ(GStack->GetSocketOption(client, Id_SOL_SOCKET, Id_SO_TYPE), Id_SOCK_STREAM);
  // A fresh stream socket has TCP_NODELAY off, that is, Nagle's algorithm on.
  EXPECT_EQ(GStack->GetSocketOption(client, Id_IPPROTO_TCP, Id_TCP_NODELAY), 0);
  GStack->SetSocketOption(client, Id_SOL_SOCKET, Id_SO_RCVTIMEO, 1500);
  // The receive time-out goes in and comes out as the same number of milliseconds, 1500.
  EXPECT_EQ(GStack->GetSocketOption(client, Id_SOL_SOCKET, Id_SO_RCVTIMEO), 1500);
  GStack->Disconnect(client);
  GStack->Disconnect(server);
}

TEST(StackUsageTest, StackLivesWhileUsed) {
  // Usage is counted: the first IncUsage makes GStack, later ones share it, and the DecUsage that
  // brings the count back to zero frees it, which is checked only when no usage was held before.
  const int32_t before = TIdStack::UsageCount();
  TIdStack::IncUsage();
  TIdStack* first = GStack;
  ASSERT_NE(first, nullptr);
  TIdStack::IncUsage();
  EXPECT_EQ(GStack, first);
  TIdStack::DecUsage();
  TIdStack::DecUsage();
  EXPECT_EQ(TIdStack::UsageCount(), before);
  if (before == 0) {
    EXPECT_EQ(GStack, nullptr);
  }
}

TEST(StackUsageTest, CreationErrors) {
  // Creation runs only on the first usage, so no usage may be held when this test starts.
  ASSERT_EQ(TIdStack::UsageCount(), 0);
  const TIdStackClass saved = GStackClass;
  GStackClass = nullptr;
  try {
    TIdStack::IncUsage();
    FAIL() << "no stack class";
  } catch (const EIdStackError& e) {
    EXPECT_EQ(e.Message(), u"スタック クラスは未定義です。");
  }
  // A factory that throws: its error comes out wrapped in EIdStackInitializationFailed, with its
  // message and the cause kept inside.
  GStackClass = []() -> TIdStack* { throw EIdSocketError(10055, u"no buffers"); };
  try {
    TIdStack::IncUsage();
    FAIL() << "stack created";
  } catch (const EIdStackInitializationFailed& e) {
    EXPECT_EQ(e.Message(), u"no buffers");
    EXPECT_THROW(std::rethrow_exception(e.InnerException()), EIdSocketError);
  }
  // Neither failure leaves a usage counted or a stack behind; the saved class is put back for the
  // tests that follow.
  GStackClass = saved;
  EXPECT_EQ(TIdStack::UsageCount(), 0);
  EXPECT_EQ(GStack, nullptr);
}

}  // namespace
