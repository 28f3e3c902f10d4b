// SPDX-License-Identifier: MIT
// TLS connection handler on the run-time bound OpenSSL library.
#include "tls/IdSSLOpenSSL.h"

#include <algorithm>

#include "platform/SocketErrors.h"
#include "platform/SocketWait.h"
#include "tls/IdSSLOpenSSLFunctions.h"
#include "transport/IdStack.h"

namespace {

constexpr int32_t kDefaultTLSTimeoutMs = 30000;

// The errors the plain socket handler returns instead of raising (see its CheckForError).
bool IsConnectionEndingSocketError(int32_t e) {
  return SocketErrors::EndsConnection(e) || e == Id_WSAETIMEDOUT;
}

std::u16string HostOfURI(std::u16string_view uri) {
  size_t start = uri.find(u"://");
  start = start == std::u16string_view::npos ? 0 : start + 3;
  std::u16string_view rest = uri.substr(start);
  rest = rest.substr(0, std::min(rest.find(u'/'), rest.size()));
  const size_t at = rest.rfind(u'@');
  if (at != std::u16string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == u'[') {
    const size_t close = rest.find(u']');
    return std::u16string(rest.substr(1, close == std::u16string_view::npos ? close : close - 1));
  }
  return std::u16string(rest.substr(0, std::min(rest.find(u':'), rest.size())));
}

}  // namespace

void TIdSSLIOHandlerSocketBase::InitComponent() {
  TIdIOHandlerStack::InitComponent();
  FPassThrough = true;
}

int32_t TIdSSLIOHandlerSocketBase::ReadDataFromSource(TIdBytes& VBuffer) {
  if (FPassThrough) return TIdIOHandlerStack::ReadDataFromSource(VBuffer);
  // As for a plain read: the library's reads of the socket are acknowledged at once.
  if (FBinding) FBinding->AcknowledgePromptly();
  return RecvEnc(VBuffer);
}

int32_t TIdSSLIOHandlerSocketBase::WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset,
                                                     int32_t ALength) {
  if (FPassThrough) return TIdIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength);
  return SendEnc(ABuffer, AOffset, ALength);
}

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TComponent* owner)
    : TIdSSLIOHandlerSocketBase(owner) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  // The close-notify has to go out while the socket is still open; the socket handler's
  // destruction closes it afterwards.
  FreeSSLObjects();
}

void TIdSSLIOHandlerSocketOpenSSL::InitComponent() {
  TIdSSLIOHandlerSocketBase::InitComponent();
  FIsPeer = false;
  FSSLOptions = std::make_unique<TIdSSLOptions>();
}

void TIdSSLIOHandlerSocketOpenSSL::FreeSSLObjects() {
  FSSLSocket.reset();
  FSSLContext.reset();
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  FreeSSLObjects();
  TIdSSLIOHandlerSocketBase::Close();
}

void TIdSSLIOHandlerSocketOpenSSL::Open() {
  FOpened = false;
  TIdSSLIOHandlerSocketBase::Open();
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int32_t AMSec) {
  if (!FPassThrough && FSSLSocket && FSSLSocket->Pending() > 0) return true;
  return TIdSSLIOHandlerSocketBase::Readable(AMSec);
}

void TIdSSLIOHandlerSocketOpenSSL::Init() {
  if (FSSLContext) return;
  auto context = std::make_unique<TIdSSLContext>();
  context->Parent = this;
  const TIdSSLOptions& o = *FSSLOptions;
  context->RootCertFile = o.RootCertFile;
  context->CertFile = o.CertFile;
  context->KeyFile = o.KeyFile;
  context->DHParamsFile = o.DHParamsFile;
  context->VerifyDepth = o.VerifyDepth;
  context->VerifyMode = o.VerifyMode;
  context->VerifyDirs = o.VerifyDirs;
  context->VerifyHostName = o.VerifyHostName;
  context->CipherList = o.CipherList;
  context->Method = o.Method();
  context->SSLVersions = o.SSLVersions();
  context->Mode = o.Mode;
  context->VerifyOn = static_cast<bool>(OnVerifyPeer);
  context->StatusInfoOn = OnStatusInfo || OnStatusInfoEx;
  context->InitContext(sslmClient);
  FSSLContext = std::move(context);
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectClient() {
  try {
    Init();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    // Without TLS wanted the connection can do without the library.
    if (!FPassThrough) throw;
  }
  // The TCP connect itself (and anything a proxy exchanges during it) is unencrypted.
  const bool saved = FPassThrough;
  FPassThrough = true;
  try {
    TIdSSLIOHandlerSocketBase::ConnectClient();
  } catch (...) {
    FPassThrough = saved;
    throw;
  }
  FPassThrough = saved;
  DoBeforeConnect();
  StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  if (!FPassThrough) OpenEncodedConnection();
}

void TIdSSLIOHandlerSocketOpenSSL::SetSocketTimeouts(int32_t ms) {
  const auto handle = Binding()->Handle();
  GStack->SetSocketOption(handle, Id_SOL_SOCKET, Id_SO_RCVTIMEO, ms);
  GStack->SetSocketOption(handle, Id_SOL_SOCKET, Id_SO_SNDTIMEO, ms);
}

std::u16string TIdSSLIOHandlerSocketOpenSSL::HandshakeHostName() const {
  if (!FURIToCheck.empty()) return HostOfURI(FURIToCheck);
  return Host();
}

void TIdSSLIOHandlerSocketOpenSSL::OpenEncodedConnection() {
  // Each TLS session gets a connection object of its own: flags such as "close-notify sent"
  // and the negotiated cipher of an earlier session on this socket must not carry over.
  FSSLSocket = std::make_unique<TIdSSLSocket>(this);
  FSSLSocket->SSLContext = FSSLContext.get();
  // Every wait inside TLS, the handshake included, gives up after the read time-out. The
  // library works on a non-blocking socket and the waits are ours (WaitForTLS): a blocking
  // socket's time-out starts again with every byte that trickles in, and the session's bounds
  // could never end a call that is inside the library.
  SetSocketTimeouts(TLSTimeoutMs());
  const auto fd = static_cast<int64_t>(Binding()->Handle());
  if (const int32_t err = SocketWait::SetNonBlocking(fd, true)) GStack->RaiseSocketError(err);
  TIdSSLMode role = FSSLContext->Mode;
  if (role != sslmClient && role != sslmServer) role = FIsPeer ? sslmServer : sslmClient;
  if (role == sslmClient) {
    FSSLSocket->HostName = HandshakeHostName();
    FSSLSocket->Connect(Binding()->Handle());
    // The server's last handshake record is only acknowledged after the delayed-ACK timer,
    // and a server that writes its greeting right behind it holds that back under Nagle's
    // algorithm until then: send the acknowledgement now.
    Binding()->AcknowledgePromptly();
  } else {
    throw EIdOSSLModeNotSet(RSSSLModeNotSet);
  }
  FPassThrough = false;
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThroughValue(bool value) {
  if (value == FPassThrough) return;
  if (value) {
    if (FSSLSocket && FSSLSocket->Shutdown() == 0) FSSLSocket->CompleteShutdown();
    if (BindingAllocated()) {
      SetSocketTimeouts(0);
      // Plain socket reads and writes block again.
      SocketWait::SetNonBlocking(static_cast<int64_t>(Binding()->Handle()), false);
    }
  } else if (BindingAllocated()) {
    if (!FSSLContext) throw EIdOSSLCouldNotLoadSSLLibrary(RSSSLCouldNotLoadSSLLibrary);
    OpenEncodedConnection();
  }
  FPassThrough = value;
}

int32_t TIdSSLIOHandlerSocketOpenSSL::RecvEnc(TIdBytes& VBuffer) {
  if (!FSSLSocket) return 0;
  return FSSLSocket->Recv(VBuffer.data(), static_cast<int32_t>(VBuffer.size()));
}

int32_t TIdSSLIOHandlerSocketOpenSSL::SendEnc(const TIdBytes& ABuffer, int32_t AOffset,
                                              int32_t ALength) {
  if (!FSSLSocket) return 0;
  struct InWrite {
    bool& flag;
    explicit InWrite(bool& f) : flag(f) { flag = true; }
    ~InWrite() { flag = false; }
  } inWrite(FInWrite);
  return FSSLSocket->Send(ABuffer.data(), AOffset, ALength);
}

int32_t TIdSSLIOHandlerSocketOpenSSL::TLSTimeoutMs() const {
  return ReadTimeout() > 0 ? ReadTimeout() : kDefaultTLSTimeoutMs;
}

int32_t TIdSSLIOHandlerSocketOpenSSL::WriteTimeoutMs() const {
  return !FPassThrough && FSSLSocket ? TLSTimeoutMs() : -1;
}

bool TIdSSLIOHandlerSocketOpenSSL::WaitForTLS(bool AForWrite, bool ARaise) {
  if (!BindingAllocated()) return false;
  // Inside a write the write's own time-out (without progress) applies; every other wait has
  // the TLS time-out to itself, as a blocking socket's receive would.
  bool ready;
  if (FInWrite && AForWrite) {
    ready = WaitForRoomToSend();
  } else {
    const int32_t wait = BoundedWait(FInWrite ? IdTimeoutInfinite : TLSTimeoutMs(), FInWrite);
    ready = AForWrite ? Binding()->WaitWritable(wait) : Binding()->Readable(wait);
  }
  if (!ready && ARaise) CheckSessionBounds(FInWrite);
  return ready;
}

int32_t TIdSSLIOHandlerSocketOpenSSL::CheckForError(int32_t ALastResult) {
  if (FPassThrough || !FSSLSocket) return TIdSSLIOHandlerSocketBase::CheckForError(ALastResult);
  const int32_t c = FSSLSocket->GetSSLError(ALastResult);
  if (c == SSL_ERROR_NONE) return 0;
  if (c == SSL_ERROR_SYSCALL) {
    // The socket's own verdict, as the plain socket handler gives it: the errors that end a
    // connection (and the time-out) are returned, anything else raised.
    const int32_t e = FSSLSocket->LastSocketError();
    if (IsConnectionEndingSocketError(e)) return e;
    GStack->RaiseSocketError(e);
  }
  RaiseSSLError(TIdSSLErrorClass::APISSL, u"", ALastResult, c, FSSLSocket->LastSocketError());
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseError(int32_t AError) {
  // A socket error is the socket's to report: the library has no text for it, and its
  // classification of a socket error code as a call result means nothing. That holds for the
  // time-out of a write too, which arrives here without the connection being closed.
  if (FPassThrough || !FSSLSocket || IsConnectionEndingSocketError(AError)) {
    TIdSSLIOHandlerSocketBase::RaiseError(AError);
  }
  RaiseSSLError(TIdSSLErrorClass::APISSL, u"", AError, FSSLSocket->GetSSLError(AError), AError);
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnect() {
  if (OnBeforeConnect) OnBeforeConnect(this);
}

void TIdSSLIOHandlerSocketOpenSSL::DoStatusInfo(const std::u16string& msg) {
  if (OnStatusInfo) OnStatusInfo(msg);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPassword(std::u16string& password) {
  if (OnGetPassword) OnGetPassword(password);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPasswordEx(std::u16string& password, bool isWrite) {
  if (OnGetPasswordEx) OnGetPasswordEx(this, password, isWrite);
}

bool TIdSSLIOHandlerSocketOpenSSL::DoVerifyPeer(bool ok, int32_t depth, int32_t error) {
  if (!OnVerifyPeer) return true;
  return OnVerifyPeer(ok, depth, error);
}

void TIdSSLIOHandlerSocketOpenSSL::StatusInfo(const std::u16string& msg) { DoStatusInfo(msg); }

void TIdSSLIOHandlerSocketOpenSSL::StatusInfo(const SSL* ssl, int32_t where, int32_t ret,
                                              const std::u16string& type,
                                              const std::u16string& msg) {
  if (OnStatusInfoEx) OnStatusInfoEx(this, ssl, where, ret, type, msg);
  DoStatusInfo(type.empty() ? msg : u"SSL alert: " + type + u" " + msg);
}

std::u16string TIdSSLIOHandlerSocketOpenSSL::GetPassword(bool isWrite) {
  std::u16string password;
  if (OnGetPasswordEx) {
    DoGetPasswordEx(password, isWrite);
  } else {
    DoGetPassword(password);
  }
  return password;
}

bool TIdSSLIOHandlerSocketOpenSSL::VerifyPeer(bool ok, int32_t depth, int32_t error) {
  return DoVerifyPeer(ok, depth, error);
}
