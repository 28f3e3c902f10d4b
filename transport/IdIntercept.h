// SPDX-License-Identifier: MIT
// The connection intercept: a component that an I/O handler lets see every byte it sends and
// receives (in clear: after decryption, before encryption) and tells when the connection is
// made and closed. Filters (compression, recording, tracing) derive from it.
#pragma once

#include "transport/IdComponent.h"
#include "transport/IdGlobal.h"

class TIdConnectionIntercept : public TIdComponent {
 public:
  explicit TIdConnectionIntercept(TComponent* owner) : TIdComponent(owner) {}

  // The connection (the client component) is established, handshakes included.
  virtual void Connect(TComponent* AConnection);
  // The handler is closing the connection (also one that was never fully established).
  virtual void Disconnect();
  // Bytes just received, before they join the input buffer; an intercept may change them.
  virtual void Receive(TIdBytes& VBuffer);
  // Bytes about to be sent, before any encryption; an intercept may change them.
  virtual void Send(TIdBytes& VBuffer);
};
