// SPDX-License-Identifier: MIT
// The library's callbacks into the handler: progress reports, the password of an encrypted key
// file and the verdict on the peer's certificate. A context installs them; they find the handler
// through the connection (SSL_set_ex_data) or the context's own data. Only tls/ includes this
// header.
#pragma once

#include "tls/IdSSLOpenSSLFunctions.h"

void InfoCallback(const SSL* ssl, int where, int ret);
int PasswordCallback(char* buf, int size, int rwflag, void* userdata);
int VerifyCallback(int ok, X509_STORE_CTX* store);
