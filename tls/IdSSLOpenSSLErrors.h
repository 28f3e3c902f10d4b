// SPDX-License-Identifier: MIT
// The TLS layer's exceptions and their texts: the classes a failed call of the library raises, what
// a failed client handshake showed, and the words for why it failed.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "tls/IdSSLOptions.h"
#include "transport/IdException.h"

// What a failed client handshake showed besides the library's error text, for whoever has to
// find out why it failed. It travels with the exception as a field of its own: the message
// stays the library's.
struct TIdSSLHandshakeFailure {
  // The check of the server's certificate: the library's verification result (X509_V_ERR_*,
  // 0 when it passed or was never reached) and the library's text for it.
  int32_t VerifyResult = 0;
  std::u16string VerifyResultText;
  // The certificate the server presented, its subject and issuer in the library's one-line form
  // ("/CN=mail.example"); empty when none arrived.
  std::u16string PeerSubject, PeerIssuer;
  // Why the handshake failed, in words, where the library's error tells more than its text
  // (the server refused every version offered, the certificate failed the check, the peer
  // does not speak TLS); empty when there is nothing to add.
  std::u16string Cause;
};

// Root of the TLS layer's exceptions. One that ended a client handshake also tells what the
// handshake showed (HandshakeFailure).
class EIdOpenSSLError : public EIdException {
 public:
  // Inlined, so that the root's record of where it was constructed points into the code that
  // raises.
  __attribute__((always_inline)) explicit EIdOpenSSLError(std::u16string message = {},
                                                          std::exception_ptr inner = nullptr)
      : EIdException(std::move(message), std::move(inner)) {}
  const char16_t* ClassName() const noexcept override { return u"EIdOpenSSLError"; }
  // Null unless the exception ended a client handshake.
  const TIdSSLHandshakeFailure* HandshakeFailure() const noexcept {
    return FHandshakeFailure.get();
  }
  void SetHandshakeFailure(std::shared_ptr<const TIdSSLHandshakeFailure> value) noexcept {
    FHandshakeFailure = std::move(value);
  }

 private:
  // Shared: an exception is copied as it is raised and caught.
  std::shared_ptr<const TIdSSLHandshakeFailure> FHandshakeFailure;
};
DECLARE_EXCEPTION_CLASS(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);
DECLARE_EXCEPTION_CLASS(EIdOSSLModeNotSet, EIdOpenSSLError);
DECLARE_EXCEPTION_CLASS(EIdOSSLGetMethodError, EIdOpenSSLError);
DECLARE_EXCEPTION_CLASS(EIdOSSLSettingCipherError, EIdOpenSSLError);
DECLARE_EXCEPTION_CLASS(EIdOSSLCreatingSessionError, EIdOpenSSLError);

// A failed call of the crypto library; ErrorCode is the library's queued error.
class EIdOpenSSLAPICryptoError : public EIdOpenSSLError {
 public:
  explicit EIdOpenSSLAPICryptoError(std::u16string message = {}, uint32_t errorCode = 0)
      : EIdOpenSSLError(std::move(message)), FErrorCode(errorCode) {}
  const char16_t* ClassName() const noexcept override { return u"EIdOpenSSLAPICryptoError"; }
  uint32_t ErrorCode() const noexcept { return FErrorCode; }

 private:
  uint32_t FErrorCode;
};
DECLARE_EXCEPTION_CLASS(EIdOSSLCreatingContextError, EIdOpenSSLAPICryptoError);
DECLARE_EXCEPTION_CLASS(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPICryptoError);

// A failed TLS call: ErrorCode is the library's classification of the result (SSL_get_error),
// RetCode the result itself.
class EIdOpenSSLAPISSLError : public EIdOpenSSLError {
 public:
  explicit EIdOpenSSLAPISSLError(std::u16string message = {}, int32_t errorCode = 0,
                                 int32_t retCode = 0)
      : EIdOpenSSLError(std::move(message)), FErrorCode(errorCode), FRetCode(retCode) {}
  const char16_t* ClassName() const noexcept override { return u"EIdOpenSSLAPISSLError"; }
  int32_t ErrorCode() const noexcept { return FErrorCode; }
  int32_t RetCode() const noexcept { return FRetCode; }

 private:
  int32_t FErrorCode;
  int32_t FRetCode;
};
DECLARE_EXCEPTION_CLASS(EIdOSSLDataBindingError, EIdOpenSSLAPISSLError);
DECLARE_EXCEPTION_CLASS(EIdOSSLFDSetError, EIdOpenSSLAPISSLError);
DECLARE_EXCEPTION_CLASS(EIdOSSLConnectError, EIdOpenSSLAPISSLError);

inline constexpr char16_t RSSSLCouldNotLoadSSLLibrary[] = u"SSL ライブラリが読み込めませんでした。";
inline constexpr char16_t RSSSLGetMethodError[] = u"SSL メソッドの取得でエラーが発生しました。";
inline constexpr char16_t RSSSLCreatingContextError[] =
    u"SSL コンテキストの作成時にエラーが発生しました。";
inline constexpr char16_t RSSSLSettingCipherError[] = u"SetCipher が失敗しました。";
inline constexpr char16_t RSSSLCreatingSessionError[] =
    u"SSL セッションの作成時にエラーが発生しました。";
inline constexpr char16_t RSSSLDataBindingError[] =
    u"データを SSL ソケットにバインドする際にエラーが発生しました。";
inline constexpr char16_t RSSSLFDSetError[] =
    u"SSL のファイル ディスクリプタを設定する際にエラーが発生しました";
inline constexpr char16_t RSSSLConnectError[] = u"SSL で接続する際にエラーが発生しました。";
inline constexpr char16_t RSSSLEOFViolation[] = u"プロトコルに違反する EOF が検出されました";
inline constexpr char16_t RSSSLModeNotSet[] = u"SSL モードが設定されていません。";
inline constexpr char16_t RSSSLLoadingRootCertError[] = u"ルート証明書を読み込めませんでした。";
inline constexpr char16_t RSSSLLoadingCertError[] = u"証明書を読み込めませんでした。";
inline constexpr char16_t RSSSLLoadingKeyError[] = u"秘密キーを読み込めませんでした。";

// Which exception a failed TLS call raises when the failure is its own (not the crypto
// library's, not the socket's).
enum class TIdSSLErrorClass { APISSL, DataBinding, FDSet, Connect };

// The one mapping from a failed TLS call to an exception. message is the call's own text (empty
// for plain reads and writes); retCode the call's result; errorCode the classification of the
// result (SSL_get_error). A socket-level failure (errorCode SSL_ERROR_SYSCALL with retCode -1)
// raises the socket error socketError through the socket stack.
[[noreturn]] void RaiseSSLError(TIdSSLErrorClass errorClass, std::u16string_view message,
                                int32_t retCode, int32_t errorCode, int32_t socketError);
// The versions of the set as a reader names them, oldest first: "TLS 1.2, TLS 1.3"; "none" for
// an empty set.
std::u16string SSLVersionsText(TIdSSLVersions AVersions);

// Why a client handshake failed, in words, where the library's reason for it tells more than its
// text: AReason is the reason of the library's first error (ERR_GET_REASON of an error of the
// SSL library; an alert the server sent is SSL_AD_REASON_OFFSET plus the alert's code),
// AAnsweringHello whether the failure came while the client waited for the server's answer to
// its hello, AOffered the versions the client offered. Empty when there is nothing to add. A
// failure on versions or signature algorithms names the versions offered.
std::u16string SSLHandshakeFailureCause(int32_t AReason, bool AAnsweringHello,
                                        TIdSSLVersions AOffered);
