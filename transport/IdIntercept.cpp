// SPDX-License-Identifier: MIT
// The connection intercept's defaults: it lets everything pass unchanged.
#include "transport/IdIntercept.h"

void TIdConnectionIntercept::Connect(TComponent*) {}

void TIdConnectionIntercept::Disconnect() {}

void TIdConnectionIntercept::Receive(TIdBytes&) {}

void TIdConnectionIntercept::Send(TIdBytes&) {}
