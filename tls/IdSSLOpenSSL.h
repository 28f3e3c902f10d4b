// SPDX-License-Identifier: MIT
// The TLS-capable connection handler: the socket handler with a TLS layer in between. While
// PassThrough is on, bytes go to the socket unchanged; once it is off, every read and write goes
// through one TLS connection of the run-time bound OpenSSL library. The options default to TLS
// 1.0 only and no certificate verification.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tls/IdSSLOpenSSLHeaders.h"
#include "transport/IdException.h"
#include "transport/IdIOHandlerStack.h"

// OpenSSL's handle types, declared as OpenSSL declares them, so that this header does not pull
// OpenSSL's headers into every layer above; only the TLS layer's sources include them.
struct ssl_st;
struct ssl_ctx_st;
struct ssl_cipher_st;
using SSL = ssl_st;
using SSL_CTX = ssl_ctx_st;
using SSL_CIPHER = ssl_cipher_st;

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

enum TIdSSLVersion {
  sslvSSLv2,
  sslvSSLv23,
  sslvSSLv3,
  sslvTLSv1,
  sslvTLSv1_1,
  sslvTLSv1_2,
  sslvTLSv1_3
};
enum TIdSSLMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLVerifyMode { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };

// A small set over an enumeration of at most 32 values.
template <class E>
class TIdEnumSet {
 public:
  constexpr TIdEnumSet() = default;
  constexpr TIdEnumSet(std::initializer_list<E> items) {
    for (E e : items) Include(e);
  }
  constexpr bool Contains(E e) const { return (FBits >> static_cast<unsigned>(e)) & 1u; }
  constexpr void Include(E e) { FBits |= 1u << static_cast<unsigned>(e); }
  constexpr void Exclude(E e) { FBits &= ~(1u << static_cast<unsigned>(e)); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool operator==(const TIdEnumSet&) const = default;

 private:
  uint32_t FBits = 0;
};
using TIdSSLVersions = TIdEnumSet<TIdSSLVersion>;
using TIdSSLVerifyModeSet = TIdEnumSet<TIdSSLVerifyMode>;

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

// Settings of the handler, copied into its context when a connection is prepared.
class TIdSSLOptions {
 public:
  TIdSSLVersion Method() const { return FMethod; }
  // Also allows exactly that version (every version for sslvSSLv23).
  void SetMethod(TIdSSLVersion value);
  TIdSSLVersions SSLVersions() const { return FSSLVersions; }
  // Also sets the method: the version itself when there is one, else sslvSSLv23.
  void SetSSLVersions(TIdSSLVersions value);

  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode;
  int32_t VerifyDepth = 0;
  // A client also checks that the server's certificate is issued for the host it connects to
  // (the name sent as server name indication). Only meaningful together with sslvrfPeer: the
  // name check is part of the certificate verification.
  bool VerifyHostName = false;
  std::u16string RootCertFile, CertFile, KeyFile, DHParamsFile, VerifyDirs;
  std::u16string CipherList;

 private:
  TIdSSLVersion FMethod = sslvTLSv1;
  TIdSSLVersions FSSLVersions{sslvTLSv1};
};

class TIdSSLIOHandlerSocketOpenSSL;
// What the security callback of a context that offers TLS 1.0 or 1.1 beside TLS 1.2 or 1.3
// needs: the library's own callback, which it asks for everything but the old versions.
struct TIdSSLSecurityPolicy;

// Owners of OpenSSL handles; they free through the run-time table.
struct TIdSSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
struct TIdSSLDeleter {
  void operator()(SSL* ssl) const;
};
using TIdSSLCtxPtr = std::unique_ptr<SSL_CTX, TIdSSLCtxDeleter>;
using TIdSSLPtr = std::unique_ptr<SSL, TIdSSLDeleter>;

// The library context of a handler: the options in force and the SSL_CTX made from them.
// A context that offers TLS 1.0 or 1.1 only is at security level 0, which these versions need.
// One that offers them beside TLS 1.2 or 1.3 keeps the level the library and the system's
// configuration give it and lowers it for TLS 1.0 and 1.1 connections only (see
// SetProtocolVersions).
class TIdSSLContext {
 public:
  // Loads the library on first use; raises EIdOSSLCouldNotLoadSSLLibrary when it cannot.
  TIdSSLContext();
  ~TIdSSLContext();

  // Makes the library context for a client (mode unassigned becomes client). Raises
  // EIdOSSLGetMethodError, EIdOSSLCreatingContextError, EIdOSSLSettingCipherError.
  void InitContext(TIdSSLMode mode = sslmClient);
  SSL_CTX* Context() const { return FContext.get(); }

  TIdSSLIOHandlerSocketOpenSSL* Parent = nullptr;
  TIdSSLVersion Method = sslvTLSv1;
  TIdSSLVersions SSLVersions{sslvTLSv1};
  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode;
  int32_t VerifyDepth = 0;
  bool VerifyHostName = false;
  std::u16string RootCertFile, CertFile, KeyFile, DHParamsFile, VerifyDirs, CipherList;
  bool StatusInfoOn = false;
  bool VerifyOn = false;
  uint32_t SessionId = 1;

 private:
  void SetProtocolVersions();
  // Installs the security callback of a context that offers old and current versions; false
  // when the library lacks the calls for it.
  bool InstallMixedVersionsPolicy();
  void LoadFiles();
  // Declared before the context: the context's callback reads it while the context exists.
  std::unique_ptr<TIdSSLSecurityPolicy> FSecurityPolicy;
  TIdSSLCtxPtr FContext;
};

// What was negotiated for a connection.
class TIdSSLCipher {
 public:
  explicit TIdSSLCipher(const SSL_CIPHER* cipher) : FCipher(cipher) {}
  std::u16string Name() const;
  std::u16string Description() const;
  int32_t Bits() const;
  std::u16string Version() const;

 private:
  const SSL_CIPHER* FCipher;
};

// One TLS connection over a connected socket.
class TIdSSLSocket {
 public:
  explicit TIdSSLSocket(TIdSSLIOHandlerSocketOpenSSL* parent) : Parent(parent) {}
  // Sends close-notify once (without waiting for the peer's) and frees the connection.
  ~TIdSSLSocket();
  TIdSSLSocket(const TIdSSLSocket&) = delete;
  TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

  // Client handshake over the socket, with HostName as the server name. Raises
  // EIdOSSLCreatingSessionError, EIdOSSLDataBindingError, EIdOSSLFDSetError,
  // EIdOSSLConnectError, EIdOSSLUnderlyingCryptoError or the socket error (a time-out).
  void Connect(int64_t socket);
  // Reads into buffer; the count, 0 when the peer sent close-notify, or the failed result
  // (to be classified by GetSSLError).
  int32_t Recv(uint8_t* buffer, int32_t length);
  // Writes every byte; the total, 0 when the peer has closed, or the failed result.
  int32_t Send(const uint8_t* buffer, int32_t offset, int32_t length);
  // The classification of a failed result (SSL_get_error). A call whose wait for the socket
  // timed out is reported as a system-call failure, with the time-out as the socket error.
  int32_t GetSSLError(int32_t retCode);
  // The socket error behind the last failed call (the time-out, or the system's last error).
  int32_t LastSocketError() const { return FLastSocketError; }
  // Sends close-notify unless it went already; returns what SSL_shutdown returned (1 when the
  // peer's close-notify has also arrived, 0 when not yet, negative on failure).
  int32_t Shutdown();
  // Waits (within the socket's time-out) for the peer's close-notify after Shutdown returned 0.
  int32_t CompleteShutdown();
  // Data already decrypted and waiting in the library.
  int32_t Pending() const;

  SSL* SSLHandle() const { return FSSL.get(); }
  TIdSSLCipher* Cipher();
  // The protocol version in use ("TLSv1"); empty without a connection.
  std::u16string ProtocolVersion() const;

  TIdSSLIOHandlerSocketOpenSSL* Parent;
  TIdSSLContext* SSLContext = nullptr;
  std::u16string HostName;

 private:
  // Runs one library call with the error queue cleared first and SIGPIPE held off, and keeps
  // the system's error of a failure.
  template <class F>
  int32_t Call(F&& f);
  // The socket is non-blocking under TLS: a call that wants to read or write returns at once,
  // and the handler waits for the socket within its time-outs and the session's bounds. False
  // (with the time-out noted as the socket error) when the wait timed out; with ARaise, a
  // reached session bound raises EIdSessionTimeout instead.
  bool WaitForSocket(int32_t sslError, bool ARaise);
  // What a failed read or write comes to: nothing when the library wanted the socket and it is
  // now ready (call again, with the same bytes for a write), else the result to return: 0 for
  // the peer's close-notify, the failed result itself for anything else.
  std::optional<int32_t> AfterFailedTransfer(int32_t retCode);
  // Raises what the failed handshake call classifies as, with what the handshake showed.
  [[noreturn]] void RaiseHandshakeError(int32_t retCode, int32_t errorCode);
  // What the handshake showed: the certificate check and why it failed, read from the
  // connection and from the exception its failure raised.
  TIdSSLHandshakeFailure DescribeHandshakeFailure(const EIdOpenSSLError& E) const;

  TIdSSLPtr FSSL;
  std::unique_ptr<TIdSSLCipher> FCipher;
  bool FShutdownSent = false;
  bool FTimedOut = false;
  // A wait to write ran out: the peer takes no more bytes, so a close-notify would only wait
  // for nothing.
  bool FWriteStalled = false;
  int32_t FLastSocketError = 0;
};

// The TLS-capable socket handler; which TLS library it uses is up to the derived class.
class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 public:
  explicit TIdSSLIOHandlerSocketBase(TComponent* owner) : TIdIOHandlerStack(owner) {}

  bool PassThrough() const { return FPassThrough; }
  void SetPassThrough(bool value) { SetPassThroughValue(value); }
  bool IsPeer() const { return FIsPeer; }
  void SetIsPeer(bool value) { FIsPeer = value; }
  const std::u16string& URIToCheck() const { return FURIToCheck; }
  virtual void SetURIToCheck(const std::u16string& value) { FURIToCheck = value; }

  // Through TLS unless PassThrough is on.
  int32_t ReadDataFromSource(TIdBytes& VBuffer) override;
  int32_t WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;

 protected:
  void InitComponent() override;
  virtual int32_t RecvEnc(TIdBytes& VBuffer) = 0;
  virtual int32_t SendEnc(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) = 0;
  virtual void SetPassThroughValue(bool value) { FPassThrough = value; }

  bool FPassThrough = true;
  bool FIsPeer = false;
  std::u16string FURIToCheck;
};

using TIdSSLStatusInfoEvent = std::function<void(const std::u16string& AMsg)>;
// The library's own progress report in its parts: the connection, where it stands (the
// library's SSL_CB_* bits), the value it reports (an alert's code for alerts), the kind of
// report (an alert's type, empty for state reports) and its text.
using TIdSSLStatusInfoExEvent =
    std::function<void(TIdSSLIOHandlerSocketOpenSSL* ASender, const SSL* ASSL, int32_t AWhere,
                       int32_t ARet, const std::u16string& AType, const std::u16string& AMsg)>;
using TIdSSLGetPasswordEvent = std::function<void(std::u16string& APassword)>;
// As TIdSSLGetPasswordEvent; AIsWrite tells whether the key is being written (encrypted) rather
// than read.
using TIdSSLGetPasswordExEvent = std::function<void(TIdSSLIOHandlerSocketOpenSSL* ASender,
                                                    std::u16string& VPassword, bool AIsWrite)>;
// Answers whether to accept the peer's certificate; ok is the library's own verdict, depth the
// position in the chain and error the library's verification error.
using TIdSSLVerifyPeerEvent = std::function<bool(bool AOk, int32_t ADepth, int32_t AError)>;
using TIdSSLBeforeConnectEvent = std::function<void(TIdSSLIOHandlerSocketOpenSSL* ASender)>;

// The handler on OpenSSL.
class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase {
 public:
  explicit TIdSSLIOHandlerSocketOpenSSL(TComponent* owner);
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  TIdSSLOptions& SSLOptions() { return *FSSLOptions; }
  TIdSSLContext* SSLContext() const { return FSSLContext.get(); }
  TIdSSLSocket* SSLSocket() const { return FSSLSocket.get(); }

  void Close() override;
  void Open() override;
  bool Readable(int32_t AMSec = IdTimeoutDefault) override;
  int32_t CheckForError(int32_t ALastResult) override;
  [[noreturn]] void RaiseError(int32_t AError) override;

  // Starts TLS on the connected socket when PassThrough is off.
  virtual void StartSSL();
  // Waits up to the TLS time-out (or, inside a write, until the write has gone without
  // progress for its time-out), cut by the session's bounds, until the socket can be written
  // (AForWrite) or read. False
  // on time-out; with ARaise, EIdSessionTimeout when a bound of the session was reached.
  bool WaitForTLS(bool AForWrite, bool ARaise);

  TIdSSLStatusInfoEvent OnStatusInfo;
  TIdSSLStatusInfoExEvent OnStatusInfoEx;
  TIdSSLGetPasswordEvent OnGetPassword;
  TIdSSLGetPasswordExEvent OnGetPasswordEx;
  TIdSSLVerifyPeerEvent OnVerifyPeer;
  TIdSSLBeforeConnectEvent OnBeforeConnect;

  // Callbacks of the library, reached through the context or the connection.
  void StatusInfo(const std::u16string& msg);
  void StatusInfo(const SSL* ssl, int32_t where, int32_t ret, const std::u16string& type,
                  const std::u16string& msg);
  // The password of an encrypted key file: from OnGetPasswordEx when assigned, else from
  // OnGetPassword; empty without either.
  std::u16string GetPassword(bool isWrite);
  bool VerifyPeer(bool ok, int32_t depth, int32_t error);
  TIdSSLIOHandlerSocketOpenSSL* GetIOHandlerSelf() { return this; }

 protected:
  void InitComponent() override;
  void ConnectClient() override;
  // Under TLS, the socket's send time-out bounds how long a write may go without progress.
  int32_t WriteTimeoutMs() const override;
  int32_t RecvEnc(TIdBytes& VBuffer) override;
  int32_t SendEnc(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
  void SetPassThroughValue(bool value) override;
  virtual void DoBeforeConnect();
  virtual void DoStatusInfo(const std::u16string& msg);
  virtual void DoGetPassword(std::u16string& password);
  virtual void DoGetPasswordEx(std::u16string& password, bool isWrite);
  // OnVerifyPeer's answer; true (accept) when it is unassigned.
  virtual bool DoVerifyPeer(bool ok, int32_t depth, int32_t error);
  virtual void OpenEncodedConnection();
  // Prepares the context (does nothing when one exists).
  void Init();

 private:
  void FreeSSLObjects();
  void SetSocketTimeouts(int32_t ms);
  int32_t TLSTimeoutMs() const;
  std::u16string HandshakeHostName() const;

  bool FInWrite = false;  // a write through TLS is under way

  std::unique_ptr<TIdSSLOptions> FSSLOptions;
  std::unique_ptr<TIdSSLContext> FSSLContext;
  std::unique_ptr<TIdSSLSocket> FSSLSocket;
};
