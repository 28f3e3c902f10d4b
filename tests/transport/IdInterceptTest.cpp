// SPDX-License-Identifier: MIT
#include "transport/IdIntercept.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/ScriptedIOHandler.h"

namespace {

// Upper-cases what it receives and wraps what it sends in brackets, and logs the calls.
class TMarkingIntercept : public TIdConnectionIntercept {
 public:
  explicit TMarkingIntercept(TComponent* owner) : TIdConnectionIntercept(owner) {}
  void Receive(TIdBytes& VBuffer) override {
    log += "R" + std::to_string(VBuffer.size()) + " ";
    for (auto& b : VBuffer)
      if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
  }
  void Send(TIdBytes& VBuffer) override {
    log += "S" + std::to_string(VBuffer.size()) + " ";
    VBuffer.insert(VBuffer.begin(), '[');
    VBuffer.push_back(']');
  }
  void Disconnect() override { log += "D "; }
  std::string log;
};

// The intercept sees each write and each read exactly once, in clear, and what it makes of
// them is what goes out and what the reader gets; also through a write buffer with pieces.
TEST(InterceptTest, SeesAndMayChangeEveryByteInBothDirections) {
  auto io = MakeComponent<TScriptedIOHandler>();
  auto intercept = MakeComponent<TMarkingIntercept>();
  io->SetIntercept(intercept.get());
  io->SetReadTimeout(1000);
  io->Open();
  io->Data("250 ok\r\n");
  io->WriteLn(u"EHLO x");
  EXPECT_EQ(io->ReadLn(), u"250 OK");
  io->WriteBufferOpen(4);
  io->Write(u"abcdefghij");
  io->WriteBufferClose();
  EXPECT_EQ(io->Written(), "[EHLO x\r\n][abcd][efgh][ij]");
  io->Close();
  EXPECT_EQ(intercept->log, "S8 R8 S4 S4 S2 D ");
}

// The handler forgets a destroyed intercept instead of calling into it.
TEST(InterceptTest, ADestroyedInterceptIsForgotten) {
  auto io = MakeComponent<TScriptedIOHandler>();
  auto intercept = MakeComponent<TMarkingIntercept>();
  io->SetIntercept(intercept.get());
  intercept.reset();
  EXPECT_EQ(io->Intercept(), nullptr);
  io->Open();
  io->WriteLn(u"x");
  io->Close();
  EXPECT_EQ(io->Written(), "x\r\n");
}

}  // namespace
