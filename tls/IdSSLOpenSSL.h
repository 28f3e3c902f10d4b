// SPDX-License-Identifier: MIT
// The TLS-capable connection handler: the socket handler with a TLS layer in between. While
// PassThrough is on, bytes go to the socket unchanged; once it is off, every read and write goes
// through one TLS connection of the run-time bound OpenSSL library. The options default to TLS
// 1.0 only and no certificate verification.
// The header the layers above include: it brings the options, the context, the connection and
// the exceptions of the TLS layer with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tls/IdSSLContext.h"
#include "tls/IdSSLOpenSSLErrors.h"
#include "tls/IdSSLOpenSSLHeaders.h"
#include "tls/IdSSLOptions.h"
#include "tls/IdSSLSocket.h"
#include "transport/IdIOHandlerStack.h"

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
