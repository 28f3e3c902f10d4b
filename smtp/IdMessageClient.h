// A client connection that can write a mail message onto itself: the header block, the empty
// line and the encoded body, as the DATA phase of a submission needs them.
#pragma once

#include "mail/IdMessage.h"
#include "smtp/IdExplicitTLSClientServerBase.h"

class TIdMessageClient : public TIdExplicitTLSClient {
 public:
  explicit TIdMessageClient(TComponent* owner);

  // Writes the header block and, unless AHeadersOnly, the body; never the protocol's own
  // framing (no DATA, no final "."). A failed write raises from the I/O handler.
  virtual void SendMsg(TIdMessage& AMsg, bool AHeadersOnly = false);

 protected:
  virtual void SendHeader(TIdMessage& AMsg);
  virtual void SendBody(TIdMessage& AMsg);
};
