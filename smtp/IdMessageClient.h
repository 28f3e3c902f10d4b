// SPDX-License-Identifier: MIT
// A client connection that can write a mail message onto itself: the header block, the empty
// line and the encoded body, as the DATA phase of a submission needs them.
#pragma once

#include "mail/IdMessage.h"
#include "smtp/IdExplicitTLSClientServerBase.h"

// The writing itself is the mail layer's message writer, run over the attached I/O handler;
// SendMsg reaches SendHeader and SendBody through this class's slots, so a client can replace
// either step.
class TIdMessageClient : public TIdExplicitTLSClient {
 public:
  explicit TIdMessageClient(TComponent* owner);

  // Writes the header block and, unless AHeadersOnly, the body; never the protocol's own
  // framing (no DATA, no final "."). Raises EIdNotConnected without a handler; a failed
  // write raises from the I/O handler.
  virtual void SendMsg(TIdMessage& AMsg, bool AHeadersOnly = false);

 protected:
  virtual void SendHeader(TIdMessage& AMsg);
  virtual void SendBody(TIdMessage& AMsg);

 private:
  friend class TIdMessageClientWriter;
};
