// SPDX-License-Identifier: MIT
// A client connection that writes mail messages onto itself.
#include "smtp/IdMessageClient.h"

#include "mail/IdMessageWriter.h"

// Sends the writer's header and body steps back through the client's slots.
class TIdMessageClientWriter : public TIdMessageWriter {
 public:
  TIdMessageClientWriter(TIdIOHandler& ioHandler, TIdMessageClient& client)
      : TIdMessageWriter(ioHandler, &client), FClient(client) {}
  void SendHeader(TIdMessage& msg) override { FClient.SendHeader(msg); }
  void SendBody(TIdMessage& msg) override { FClient.SendBody(msg); }

 private:
  TIdMessageClient& FClient;
};

TIdMessageClient::TIdMessageClient(TComponent* owner) : TIdExplicitTLSClient(owner) {}

void TIdMessageClient::SendMsg(TIdMessage& AMsg, bool AHeadersOnly) {
  CheckConnected();
  TIdMessageClientWriter(*IOHandler(), *this).SendMsg(AMsg, AHeadersOnly);
}

void TIdMessageClient::SendHeader(TIdMessage& AMsg) {
  CheckConnected();
  TIdMessageWriter(*IOHandler(), this).SendHeader(AMsg);
}

void TIdMessageClient::SendBody(TIdMessage& AMsg) {
  CheckConnected();
  TIdMessageWriter(*IOHandler(), this).SendBody(AMsg);
}
