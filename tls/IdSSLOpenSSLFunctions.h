// SPDX-License-Identifier: MIT
// The function table of the run-time bound OpenSSL libraries, for the TLS layer's own sources.
// OpenSSL's headers are used for types and constants only: every call goes through the table.
// They stay behind this header so that the layers above see the TLS layer's types and never
// OpenSSL's; nothing outside tls/ (tests aside) includes it.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/IdSSLOpenSSLHeaders.h"

// Exports bound from libcrypto that a load cannot do without.
#define IDOPENSSL_CRYPTO_REQUIRED(X) \
  X(OpenSSL_version)                 \
  X(OpenSSL_version_num)             \
  X(ERR_peek_error)                  \
  X(ERR_clear_error)                 \
  X(X509_STORE_CTX_get_ex_data)      \
  X(X509_STORE_CTX_get_error)        \
  X(X509_STORE_CTX_get_error_depth)

// Exports of libcrypto used when present. A library without the two error-queue readers is
// still usable: its failures are then reported without the library's own text; one without the
// certificate and stack readers only tells less about a certificate it refused.
#define IDOPENSSL_CRYPTO_OPTIONAL(X) \
  X(ERR_get_error)                   \
  X(ERR_error_string_n)              \
  X(X509_free)                       \
  X(X509_get_subject_name)           \
  X(X509_get_issuer_name)            \
  X(X509_NAME_oneline)               \
  X(X509_verify_cert_error_string)   \
  X(OPENSSL_sk_num)                  \
  X(OPENSSL_sk_value)

// Exports bound from libssl that a load cannot do without.
#define IDOPENSSL_SSL_REQUIRED(X)           \
  X(OPENSSL_init_ssl)                       \
  X(TLS_method)                             \
  X(TLS_client_method)                      \
  X(TLS_server_method)                      \
  X(SSL_CTX_new)                            \
  X(SSL_CTX_free)                           \
  X(SSL_CTX_ctrl)                           \
  X(SSL_CTX_set_options)                    \
  X(SSL_CTX_clear_options)                  \
  X(SSL_CTX_set_security_level)             \
  X(SSL_CTX_set_default_passwd_cb)          \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths)       \
  X(SSL_CTX_load_verify_locations)          \
  X(SSL_CTX_use_certificate_file)           \
  X(SSL_CTX_use_PrivateKey_file)            \
  X(SSL_CTX_check_private_key)              \
  X(SSL_CTX_set_cipher_list)                \
  X(SSL_CTX_set_verify)                     \
  X(SSL_CTX_set_verify_depth)               \
  X(SSL_CTX_set_info_callback)              \
  X(SSL_CTX_set_session_id_context)         \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(SSL_new)                                \
  X(SSL_free)                               \
  X(SSL_set_fd)                             \
  X(SSL_ctrl)                               \
  X(SSL_connect)                            \
  X(SSL_accept)                             \
  X(SSL_get_error)                          \
  X(SSL_read)                               \
  X(SSL_write)                              \
  X(SSL_shutdown)                           \
  X(SSL_get_current_cipher)                 \
  X(SSL_CIPHER_get_name)                    \
  X(SSL_CIPHER_description)                 \
  X(SSL_CIPHER_get_bits)                    \
  X(SSL_CIPHER_get_version)                 \
  X(SSL_get_version)                        \
  X(SSL_state_string_long)                  \
  X(SSL_alert_type_string_long)             \
  X(SSL_alert_desc_string_long)

// Exports of libssl used when present. Without the security callback's five, a context that
// offers TLS 1.0 or 1.1 beside TLS 1.2 or 1.3 is put at security level 0 as a whole.
#define IDOPENSSL_SSL_OPTIONAL(X)       \
  X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_set_ex_data)                    \
  X(SSL_get_ex_data)                    \
  X(SSL_pending)                        \
  X(SSL_peek)                           \
  X(SSL_get1_peer_certificate)          \
  X(SSL_set1_host)                      \
  X(SSL_get_verify_result)              \
  X(SSL_get_peer_cert_chain)            \
  X(SSL_get_state)                      \
  X(SSL_version)                        \
  X(SSL_CTX_get_security_callback)      \
  X(SSL_CTX_set_security_callback)      \
  X(SSL_CTX_get0_security_ex_data)      \
  X(SSL_CTX_set0_security_ex_data)

// The function table. An entry is null until the libraries are bound, and stays null for an
// optional export the library lacks.
struct TIdOpenSSLFunctions {
// The argument is a function's name, which cannot be parenthesised.
#define IDOPENSSL_DECLARE_ENTRY(name) \
  decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  IDOPENSSL_CRYPTO_REQUIRED(IDOPENSSL_DECLARE_ENTRY)
  IDOPENSSL_CRYPTO_OPTIONAL(IDOPENSSL_DECLARE_ENTRY)
  IDOPENSSL_SSL_REQUIRED(IDOPENSSL_DECLARE_ENTRY)
  IDOPENSSL_SSL_OPTIONAL(IDOPENSSL_DECLARE_ENTRY)
#undef IDOPENSSL_DECLARE_ENTRY
};

// Read only after LoadOpenSSLLibrary returned true.
extern TIdOpenSSLFunctions GIdOpenSSL;
