// SPDX-License-Identifier: MIT
#include "tls/IdSSLCallbacks.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/SysUtils.h"
#include "platform/CodePages.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

// The library calls back into the handler from inside its own calls; each kind of callback is
// serialised on its own, as connections on several threads may share nothing else.
std::mutex LockInfoCB;
std::mutex LockPassCB;
std::mutex LockVerifyCB;

TIdSSLSocket* SocketOf(const SSL* ssl) {
  if (!ssl || !GIdOpenSSL.SSL_get_ex_data) return nullptr;
  return static_cast<TIdSSLSocket*>(GIdOpenSSL.SSL_get_ex_data(ssl, 0));
}

}  // namespace

void InfoCallback(const SSL* ssl, int where, int ret) {
  TIdSSLSocket* socket = SocketOf(ssl);
  if (!socket || !socket->Parent) return;
  std::u16string type, msg;
  if (where & SSL_CB_ALERT) {
    type = Utf8ToUtf16(GIdOpenSSL.SSL_alert_type_string_long(ret));
    msg = Utf8ToUtf16(GIdOpenSSL.SSL_alert_desc_string_long(ret));
  } else {
    msg = Utf8ToUtf16(GIdOpenSSL.SSL_state_string_long(ssl));
  }
  std::lock_guard<std::mutex> lock(LockInfoCB);
  try {
    socket->Parent->StatusInfo(ssl, where, ret, type, msg);
  } catch (...) {
    // An exception must not unwind through the library's C frames.
  }
}

int PasswordCallback(char* buf, int size, int rwflag, void* userdata) {
  auto* context = static_cast<TIdSSLContext*>(userdata);
  if (!context || !context->Parent || size <= 0) return 0;
  std::lock_guard<std::mutex> lock(LockPassCB);
  try {
    const std::string password = WideToMultiByte(0, context->Parent->GetPassword(rwflag != 0));
    const size_t n = std::min(password.size(), static_cast<size_t>(size));
    // OpenSSL takes the length returned, not a terminator.
    std::memcpy(buf, password.data(), n);  // NOLINT(bugprone-not-null-terminated-result)
    return static_cast<int>(n);
  } catch (...) {
    return 0;
  }
}

int VerifyCallback(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(GIdOpenSSL.X509_STORE_CTX_get_ex_data(
      store, GIdOpenSSL.SSL_get_ex_data_X509_STORE_CTX_idx()));
  TIdSSLSocket* socket = SocketOf(ssl);
  if (!socket || !socket->Parent) return ok;
  std::lock_guard<std::mutex> lock(LockVerifyCB);
  try {
    return socket->Parent->VerifyPeer(ok == 1, GIdOpenSSL.X509_STORE_CTX_get_error_depth(store),
                                      GIdOpenSSL.X509_STORE_CTX_get_error(store))
               ? 1
               : 0;
  } catch (...) {
    return 0;
  }
}
