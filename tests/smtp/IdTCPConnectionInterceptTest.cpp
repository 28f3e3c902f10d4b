// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <memory>

#include "smtp/IdTCPConnection.h"
#include "support/ScriptedIOHandler.h"
#include "transport/IdIntercept.h"

namespace {

// The connection hands its intercept to every handler it is given, refuses a handler that
// already has another one, and forgets a destroyed intercept (as does the handler).
TEST(TCPConnectionInterceptTest, HandedToHandlersAndForgottenWhenDestroyed) {
  auto connection = MakeComponent<TIdTCPConnection>();
  auto mine = MakeComponent<TIdConnectionIntercept>();
  auto other = MakeComponent<TIdConnectionIntercept>();
  auto handler = MakeComponent<TScriptedIOHandler>();
  connection->SetIntercept(mine.get());
  connection->SetIOHandler(handler.get());
  EXPECT_EQ(handler->Intercept(), mine.get());

  auto foreign = MakeComponent<TScriptedIOHandler>();
  foreign->SetIntercept(other.get());
  try {
    connection->SetIOHandler(foreign.get());
    ADD_FAILURE() << "a handler with another intercept was taken";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"IOHandler には別のインターセプトがすでに割り当てられています");
  }
  EXPECT_EQ(connection->IOHandler(), handler.get());

  mine.reset();
  EXPECT_EQ(connection->Intercept(), nullptr);
  EXPECT_EQ(handler->Intercept(), nullptr);
  connection->SetIOHandler(foreign.get());
  EXPECT_EQ(foreign->Intercept(), other.get());
}

}  // namespace
