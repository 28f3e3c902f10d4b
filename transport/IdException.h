// SPDX-License-Identifier: MIT
// The exception family of the transport layer and the texts it raises them with.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "base/SysUtils.h"

// Root of every exception raised by the mail library. It may carry the exception that caused
// it (the inner exception), for the places that replace one failure by a more general one.
class EIdException : public Exception {
 public:
  explicit EIdException(std::u16string message = {}, std::exception_ptr inner = nullptr)
      : Exception(std::move(message)), FInnerException(std::move(inner)) {}
  const char16_t* ClassName() const noexcept override { return u"EIdException"; }
  // Empty when there is none.
  const std::exception_ptr& InnerException() const noexcept { return FInnerException; }

 private:
  std::exception_ptr FInnerException;
};

// Failures that end a conversation in the normal way; callers may treat them as quiet.
DECLARE_EXCEPTION_CLASS(EIdSilentException, EIdException);
DECLARE_EXCEPTION_CLASS(EIdConnClosedGracefully, EIdSilentException);

// Buffered connection I/O.
DECLARE_EXCEPTION_CLASS(EIdReadTimeout, EIdException);
DECLARE_EXCEPTION_CLASS(EIdReadLnMaxLineLengthExceeded, EIdException);
DECLARE_EXCEPTION_CLASS(EIdReadLnWaitMaxAttemptsExceeded, EIdException);
DECLARE_EXCEPTION_CLASS(EIdClosedSocket, EIdException);
DECLARE_EXCEPTION_CLASS(EIdNotConnected, EIdException);
DECLARE_EXCEPTION_CLASS(EIdTooMuchDataInBuffer, EIdException);
DECLARE_EXCEPTION_CLASS(EIdNotEnoughDataInBuffer, EIdException);
// A bound of the whole conversation was reached (the session deadline, or the lowest sending
// speed), however short each single wait was.
DECLARE_EXCEPTION_CLASS(EIdSessionTimeout, EIdException);

// Socket stack.
DECLARE_EXCEPTION_CLASS(EIdStackError, EIdException);
DECLARE_EXCEPTION_CLASS(EIdStackInitializationFailed, EIdStackError);
DECLARE_EXCEPTION_CLASS(EIdIPVersionUnsupported, EIdException);

// A failed socket call: LastError is the Windows socket error number.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int32_t lastError, std::u16string message)
      : EIdException(std::move(message)), FLastError(lastError) {}
  const char16_t* ClassName() const noexcept override { return u"EIdSocketError"; }
  int32_t LastError() const noexcept { return FLastError; }

 private:
  int32_t FLastError;
};
DECLARE_EXCEPTION_CLASS(EIdNotASocket, EIdSocketError);

// Socket handler and connect.
DECLARE_EXCEPTION_CLASS(EIdConnectTimeout, EIdException);
DECLARE_EXCEPTION_CLASS(EIdConnectException, EIdException);
DECLARE_EXCEPTION_CLASS(EIdCouldNotBindSocket, EIdException);
DECLARE_EXCEPTION_CLASS(EIdInvalidPortRange, EIdException);
DECLARE_EXCEPTION_CLASS(EIdCanNotBindPortInRange, EIdException);
DECLARE_EXCEPTION_CLASS(EIdCannotSetIPVersionWhenConnected, EIdException);

// Texts of the exceptions above, and of the runtime errors raised by the text encodings.
inline constexpr char16_t RSConnectionClosedGracefully[] = u"接続が正常に閉じられました。";
inline constexpr char16_t RSReadTimeout[] = u"読み取りがタイム アウトしました。";
inline constexpr char16_t RSReadLnMaxLineLengthExceeded[] = u"行の最大サイズを超えています。";
inline constexpr char16_t RSReadLnWaitMaxAttemptsExceeded[] =
    u"読み取り最大試行行数を超えています。";
inline constexpr char16_t RSSessionTimeout[] = u"セッションの制限時間を超えました。";
inline constexpr char16_t RSSendTooSlow[] = u"送信速度が下限を下回りました。";
inline constexpr char16_t RSClosedSocket[] = u"接続解除されました。";
inline constexpr char16_t RSNotConnected[] = u"接続されていません";
inline constexpr char16_t RSTooMuchDataInBuffer[] = u"バッファに十分なデータがありません。";
inline constexpr char16_t RSNotEnoughDataInBuffer[] = u"バッファに十分なデータがありません。";
inline constexpr char16_t RSBufferMissingTerminator[] =
    u"バッファの終了文字を指定する必要があります。";
inline constexpr char16_t RSBufferInvalidStartPos[] = u"バッファの開始位置が無効です。";
inline constexpr char16_t RSStackCriticalSectionNilInc[] =
    u"GStackCriticalSection is nil in TIdStack.IncUsage";
inline constexpr char16_t RSStackCriticalSectionNilDec[] =
    u"GStackCriticalSection is nil in TIdStack.DecUsage";
inline constexpr char16_t RSStackAlreadyCreated[] = u"スタックが既に作成されています。";
inline constexpr char16_t RSStackClassUndefined[] = u"スタック クラスは未定義です。";
inline constexpr char16_t RSIPVersionUnsupported[] =
    u"要求した IP バージョン/アドレス ファミリはサポートされていません。";
inline constexpr char16_t RSStackError[] = u"Socket エラー # %d\r\n%s";
inline constexpr char16_t RSConnectTimeout[] = u"接続がタイムアウトしました。";
inline constexpr char16_t RSCouldNotBindSocket[] = u"ソケットをバインドできませんでした。";
inline constexpr char16_t RSInvalidPortRange[] = u"ポート範囲 (%d - %d) が無効です";
inline constexpr char16_t RSCannotBindRange[] = u"ポート範囲 (%d - %d) にバインドできません";
inline constexpr char16_t RSCannotSetIPVersionWhenConnected[] =
    u"接続時に IPVersion を変更できません";
inline constexpr char16_t RSInvalidCodePage[] = u"コードページが無効です (%d)";
inline constexpr char16_t RSCharIndexOutOfBounds[] = u"文字インデックスが範囲外です (%d)";
inline constexpr char16_t RSInvalidCharCount[] = u"カウントが無効です (%d)";
inline constexpr char16_t RSInvalidDestinationIndex[] = u"ターゲット インデックスが無効です (%d)";
inline constexpr char16_t RSInvalidDestinationArray[] = u"ターゲット配列が無効です";
inline constexpr char16_t RSInvalidSourceArray[] = u"ソース配列が無効です";
