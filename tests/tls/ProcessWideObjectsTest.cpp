// SPDX-License-Identifier: MIT
// The process-wide objects made on first use (the shared text encodings, the socket stack
// GStack, the TLS library binding) may first be asked for by several threads at once: each
// must come into being once, and every thread must see the same, complete object. Under
// ThreadSanitizer this also shows any unguarded access on the way.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "tls/IdSSLOpenSSLFunctions.h"
#include "transport/IdGlobal.h"
#include "transport/IdStack.h"

namespace {

TEST(ProcessWideObjectsTest, FirstUseFromSeveralThreadsAtOnce) {
  // ctest runs each test in a process of its own, so nothing exists yet here.
  const bool fresh = TIdStack::UsageCount() == 0 && !SSLIsLoaded();
  constexpr int kThreads = 8;
  struct Seen {
    TIdTextEncodingBase* utf8 = nullptr;
    TIdTextEncodingBase* ascii = nullptr;
    TIdTextEncodingBase* eightBit = nullptr;
    TIdTextEncodingBase* utf16 = nullptr;
    TIdStack* stack = nullptr;
    std::u16string hostName;
    bool sslLoaded = false;
    bool sslFunctionBound = false;
  };
  std::vector<Seen> seen(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Seen& s = seen[static_cast<size_t>(i)];
      start.arrive_and_wait();
      s.utf8 = IdTextEncoding_UTF8().get();
      s.ascii = IdTextEncoding_ASCII().get();
      s.eightBit = IdTextEncoding_8Bit().get();
      s.utf16 = IdTextEncoding_UTF16LE().get();
      // Used right away, as a caller would: a half-made object shows here.
      EXPECT_EQ(BytesToString(ToBytes(u"\u3042", IdTextEncoding_UTF8()), IdTextEncoding_UTF8()),
                u"\u3042");
      TIdStack::IncUsage();
      s.stack = GStack;
      s.hostName = GStack->HostName();
      s.sslLoaded = LoadOpenSSLLibrary();
      s.sslFunctionBound =
          s.sslLoaded && GIdOpenSSL.SSL_CTX_new != nullptr && GIdOpenSSL.OpenSSL_version_num() != 0;
    });
  }
  for (auto& t : threads) t.join();
  for (const Seen& s : seen) {
    EXPECT_NE(s.utf8, nullptr);
    EXPECT_EQ(s.utf8, seen[0].utf8);
    EXPECT_EQ(s.ascii, seen[0].ascii);
    EXPECT_EQ(s.eightBit, seen[0].eightBit);
    EXPECT_EQ(s.utf16, seen[0].utf16);
    EXPECT_NE(s.stack, nullptr);
    EXPECT_EQ(s.stack, seen[0].stack);
    EXPECT_FALSE(s.hostName.empty());
    EXPECT_TRUE(s.sslLoaded);
    EXPECT_TRUE(s.sslFunctionBound);
  }
  if (fresh) {
    EXPECT_EQ(TIdStack::UsageCount(), kThreads);
  }
  for (int i = 0; i < kThreads; ++i) TIdStack::DecUsage();
  if (fresh) {
    EXPECT_EQ(TIdStack::UsageCount(), 0);
    EXPECT_EQ(GStack, nullptr);
  }
}

}  // namespace
