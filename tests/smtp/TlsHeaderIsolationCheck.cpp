// SPDX-License-Identifier: MIT
// Compile-time check: the TLS layer's public headers, as the layers above include them, must not
// reach OpenSSL's headers. Those stay inside tls/, so that the code above builds against the TLS
// layer's types only and a change of OpenSSL's headers rebuilds the TLS layer alone.
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLHeaders.h"

#if defined(OPENSSL_TYPES_H) || defined(OPENSSL_SSL_H) || defined(OPENSSL_CRYPTO_H) || \
    defined(OPENSSL_ERR_H)
#error "an OpenSSL header is reached from the TLS layer's public headers"
#endif
