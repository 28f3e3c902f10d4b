// SPDX-License-Identifier: MIT
// The socket stack object, its usage count, name resolution and the socket error texts.
#include "transport/IdStack.h"

#include <algorithm>

#include "platform/CodePages.h"
#include "platform/Sockets.h"
#include "platform/System.h"

namespace {

// The factory GStackClass starts out pointing to; IncUsage calls it to create the single
// process-wide stack.
TIdStack* NewBSDStack() { return new TIdStackBSDBase(); }

// Guards GStack and GInstanceCount together, so creation, counting and deletion never interleave.
std::mutex GStackCriticalSection;
int32_t GInstanceCount = 0;

struct ErrorText {
  int32_t number;
  const char16_t* text;
};

// Texts for WSTranslateSocketErrorMsg, keyed by socket error number; a number without a row gets
// an empty text inside the formatted message.
constexpr ErrorText kErrorTexts[] = {
    {10004, u"システム コールが割り込まれました。"},
    {10009, u"ファイル番号が不正です。"},
    {10013, u"アクセスが拒否されました。"},
    {10014, u"バッファ フォルトが発生しました。"},
    {10022, u"引数が無効です。"},
    {10024, u"開いているファイルが多すぎます。"},
    {10035, u"操作はブロックされます。"},
    {10036, u"操作を現在実行中です。"},
    {10037, u"操作は既に実行中です。"},
    {10038, u"ソケット以外のものに対するソケット操作です。"},
    {10039, u"送信先アドレスが必要です。"},
    {10040, u"メッセージが長すぎます。"},
    {10041, u"ソケットのプロトコルの種類が正しくありません。"},
    {10042, u"プロトコル オプションが不正です。"},
    {10043, u"プロトコルがサポートされていません。"},
    {10044, u"ソケット タイプがサポートされていません。"},
    {10045, u"ソケットで操作がサポートされていません。"},
    {10046, u"プロトコル ファミリがサポートされていません。"},
    {10047, u"アドレス ファミリがプロトコル ファミリでサポートされていません。"},
    {10048, u"アドレスは既に使われています。"},
    {10049, u"要求されたアドレスを割り当てることができません。"},
    {10050, u"ネットワークが停止しています。"},
    {10051, u"ネットワークに到達できません。"},
    {10052, u"ネットワークが接続を切断またはリセットしました。"},
    {10053, u"ソフトウェアが原因で接続が途中で中止されました。"},
    {10054, u"ピアにより接続がリセットされました。"},
    {10055, u"使用できるバッファ領域がありません。"},
    {10056, u"ソケットは既に接続されています。"},
    {10057, u"ソケットが接続されていません。"},
    {10058, u"ソケットが閉じた後に送信や受信をすることはできません。"},
    {10059, u"参照が多すぎます。継ぎ合わせることができません。"},
    {10060, u"接続がタイムアウトしました。"},
    {10061, u"接続が拒否されました。"},
    {10062, u"シンボリック リンクのレベルが多すぎます。"},
    {10063, u"ファイル名が長すぎます。"},
    {10064, u"ホストが停止しています。"},
    {10065, u"ホストへのルートが存在しません。"},
    {10066, u"ディレクトリが空ではありません"},
    {11001, u"ホストが見つかりません。"},
};

// SocketErrorText's words: every number that platform/SocketErrors maps an errno value or a
// resolver result to. Where the cause is not plain from the name, the usual reason follows it.
constexpr ErrorText kErrorDescriptions[] = {
    {8, u"not enough memory"},
    {10004, u"interrupted system call"},
    {10009, u"bad file descriptor"},
    {10013, u"permission denied (a firewall rule or the system's policy refused it)"},
    {10014, u"bad address"},
    {10022, u"invalid argument"},
    {10024, u"too many open files"},
    {10035, u"operation would block"},
    {10036, u"operation now in progress"},
    {10037, u"operation already in progress"},
    {10038, u"not a socket"},
    {10039, u"destination address required"},
    {10040, u"message too long"},
    {10041, u"wrong protocol type for the socket"},
    {10042, u"bad protocol option"},
    {10043, u"protocol not supported"},
    {10044, u"socket type not supported"},
    {10045, u"operation not supported on the socket"},
    {10046, u"protocol family not supported"},
    {10047, u"address family not supported"},
    {10048, u"address already in use"},
    {10049, u"cannot assign the requested address"},
    {10050, u"network is down"},
    {10051, u"network unreachable (no route to the address)"},
    {10052, u"network dropped the connection on reset"},
    {10053, u"connection aborted on this side"},
    {10054, u"connection reset by the peer"},
    {10055, u"no buffer space available"},
    {10056, u"socket already connected"},
    {10057, u"socket not connected"},
    {10058, u"cannot send after the socket was shut down (the peer has gone)"},
    {10059, u"too many references"},
    {10060, u"timed out (no answer in time)"},
    {10061, u"connection refused (nothing listens on that port, or a firewall rejected it)"},
    {10062, u"too many levels of symbolic links"},
    {10063, u"file name too long"},
    {10064, u"host is down"},
    {10065, u"no route to the host (the host or a router on the way did not answer)"},
    {10066, u"directory not empty"},
    {10068, u"too many users"},
    {10069, u"disk quota exceeded"},
    {10070, u"stale file handle"},
    {10071, u"object is remote"},
    {10109, u"service not found"},
    {11001, u"host not found (no name server knows the name)"},
    {11002, u"temporary failure in name resolution (no name server answered; try again later)"},
    {11003, u"non-recoverable failure in name resolution (the name server refused or failed)"},
    {11004, u"no address for the name (it exists but has no address of the kind asked for)"},
};

// One part of a dotted IPv4 address, read as the runtime reads integers.
bool ReadIPv4Part(std::u16string_view part, uint8_t& value) {
  int32_t v = 0;
  // Each part must lie in 0..255, so "256" or "-1" makes the whole address invalid.
  if (!TryStrToInt(part, v) || v < 0 || v > 255) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

// The four bytes of a text for which IsIP holds; false otherwise.
bool ParseIPv4(std::u16string_view text, uint8_t bytes[4]) {
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find(u'.', start);
    const bool last = i == 3;
    if (last != (dot == std::u16string_view::npos)) return false;
    const size_t end = last ? text.size() : dot;
    if (!ReadIPv4Part(text.substr(start, end - start), bytes[i])) return false;
    start = end + 1;
  }
  return true;
}

std::u16string AddressToText(const Sockets::Address& a) {
  std::u16string out;
  if (a.family == Sockets::kFamilyIPv6) {
    // Eight groups in hexadecimal without leading zeros; runs of zero groups are kept.
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    // Each group is two bytes, high byte first. Leading zero digits are skipped, but the last
    // digit always prints, so 0x0000 gives "0" and 0x0db8 gives "db8". The loopback address
    // therefore comes out as 0:0:0:0:0:0:0:1.
    for (size_t g = 0; g < 8; ++g) {
      if (g > 0) out.push_back(u':');
      const unsigned v = (unsigned{a.bytes[2 * g]} << 8) | a.bytes[2 * g + 1];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned d = (v >> shift) & 0xF;
        if (d != 0 || started || shift == 0) {
          out.push_back(kHex[d]);
          started = true;
        }
      }
    }
    return out;
  }
  // Any family other than IPv6 is written as dotted IPv4 from the first four bytes.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back(u'.');
    out += IntToStr(a.bytes[i]);
  }
  return out;
}

int64_t Fd(TIdStackSocketHandle h) { return static_cast<int64_t>(h); }

}  // namespace

TIdStackClass GStackClass = &NewBSDStack;
TIdStack* GStack = nullptr;

TIdStack::TIdStack() = default;
TIdStack::~TIdStack() = default;

// Only the first user creates the stack. For example, three IncUsage calls create it once and
// leave the count at 3; three matching DecUsage calls delete it.
void TIdStack::IncUsage() {
  std::lock_guard<std::mutex> lock(GStackCriticalSection);
  if (GInstanceCount == 0) {
    // A stack that exists while the count is 0 did not come through this count, so it is refused
    // rather than replaced.
    if (GStack != nullptr) throw EIdStackError(RSStackAlreadyCreated);
    if (GStackClass == nullptr) throw EIdStackError(RSStackClassUndefined);
    try {
      GStack = GStackClass();
    } catch (const Exception& e) {
      // The failure keeps its message and becomes the inner exception. The count is not raised, so
      // the next IncUsage tries to create the stack again.
      throw EIdStackInitializationFailed(e.Message(), std::current_exception());
    }
  }
  ++GInstanceCount;
}

void TIdStack::DecUsage() {
  std::lock_guard<std::mutex> lock(GStackCriticalSection);
  // Calls beyond the last user are ignored, so the count never goes negative and the stack is
  // never deleted twice.
  if (GInstanceCount <= 0) return;
  --GInstanceCount;
  if (GInstanceCount == 0) {
    // GStack is the process-wide stack this usage count owns.
    delete GStack;  // NOLINT(cppcoreguidelines-owning-memory)
    GStack = nullptr;
  }
}

int32_t TIdStack::UsageCount() {
  std::lock_guard<std::mutex> lock(GStackCriticalSection);
  // Read under the same lock, so a count taken while another thread creates or deletes the stack
  // is never torn.
  return GInstanceCount;
}

bool TIdStack::IsIP(std::u16string_view AIP) const {
  uint8_t bytes[4];
  // Only the dotted four-part form counts; the parsed bytes are discarded.
  return ParseIPv4(AIP, bytes);
}

bool TIdStack::IsIPv6(std::u16string_view AIP) const {
  uint8_t bytes[16];
  return Sockets::ParseIPv6(Utf16ToUtf8(AIP), bytes);
}

std::u16string TIdStack::ResolveHost(const std::u16string& AHost, TIdIPVersion AIPVersion) {
  if (AIPVersion == Id_IPv4) {
    // "LOCALHOST" in any letter case maps to the loopback address without asking the resolver; an
    // IPv4 text is returned as it was given.
    if (SameText(AHost, u"LOCALHOST")) return u"127.0.0.1";
    if (IsIP(AHost)) return AHost;
    return HostByName(AHost, Id_IPv4);
  }
  if (AIPVersion == Id_IPv6) {
    if (SameText(AHost, u"LOCALHOST")) return u"::1";
    Sockets::Address a;
    a.family = Sockets::kFamilyIPv6;
    // An IPv6 literal is rewritten in AddressToText's form, so "0::1" comes back as
    // 0:0:0:0:0:0:0:1.
    if (Sockets::ParseIPv6(Utf16ToUtf8(AHost), a.bytes)) return AddressToText(a);
    return HostByName(AHost, Id_IPv6);
  }
  // Any version other than these two raises, for names and literals alike.
  throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
}

int32_t TIdStack::CheckForSocketError(int32_t AResult) {
  // Only Id_SOCKET_ERROR marks a failure; every other result, 0 included, is handed back
  // unchanged.
  if (AResult == Id_SOCKET_ERROR) RaiseLastSocketError();
  return AResult;
}

int32_t TIdStack::CheckForSocketError(int32_t AResult, std::initializer_list<int32_t> AIgnore) {
  if (AResult != Id_SOCKET_ERROR) return AResult;
  const int32_t err = WSGetLastError();
  // A listed error is returned as the result in place of Id_SOCKET_ERROR, so the caller sees which
  // tolerated error occurred.
  if (std::find(AIgnore.begin(), AIgnore.end(), err) != AIgnore.end()) return err;
  RaiseSocketError(err);
  throw EIdSocketError(err, WSTranslateSocketErrorMsg(err));  // an override that returned
}

void TIdStack::RaiseLastSocketError() {
  const int32_t err = WSGetLastError();
  RaiseSocketError(err);
  throw EIdSocketError(err, WSTranslateSocketErrorMsg(err));  // an override that returned
}

void TIdStack::RaiseSocketError(int32_t AErr) {
  std::u16string message = WSTranslateSocketErrorMsg(AErr);
  // A not-a-socket error gets its own exception class; every other number, 0 included, raises
  // EIdSocketError, so this never returns normally in the base class.
  if (AErr == Id_WSAENOTSOCK) throw EIdNotASocket(AErr, std::move(message));
  throw EIdSocketError(AErr, std::move(message));
}

std::u16string TIdStack::WSTranslateSocketErrorMsg(int32_t AErr) {
  const char16_t* text = u"";
  // The first row with a matching number wins; the number always appears in the message, whatever
  // text is found.
  for (const ErrorText& row : kErrorTexts) {
    if (row.number == AErr) {
      text = row.text;
      break;
    }
  }
  return Format(RSStackError, {AErr, text});
}

// Lookup order: the description table, then 0, then system errno values from 1 to 9999, then a
// fixed fallback. For example, 10061 gives the refusal text, and 10100, with no row, gives
// "unknown socket error".
std::u16string SocketErrorText(int32_t AErr) {
  for (const ErrorText& row : kErrorDescriptions) {
    if (row.number == AErr) return row.text;
  }
  if (AErr == 0) return u"no error number was reported";
  // The system's errno values without a Windows counterpart are reported as they are; the
  // system has a text for each (8, not enough memory, has a row above: errno 8 never comes
  // from a socket call).
  if (AErr > 0 && AErr < 10000) return SysErrorMessage(AErr);
  return u"unknown socket error";
}

namespace {

// The address of an IP text for bind and connect; an empty text is the any-address. A text
// that is not an address of the family fails like the system's own parser (10022).
Sockets::Address ToAddress(TIdStack& stack, const std::u16string& ip, uint16_t port,
                           TIdIPVersion version) {
  Sockets::Address a;
  a.port = port;
  if (version == Id_IPv4) {
    a.family = Sockets::kFamilyIPv4;
    // A text that does not parse, such as "1.2.3", raises through RaiseSocketError before any
    // system call is made.
    if (!ip.empty() && !ParseIPv4(ip, a.bytes)) stack.RaiseSocketError(Id_WSAEINVAL);
  } else if (version == Id_IPv6) {
    a.family = Sockets::kFamilyIPv6;
    if (!ip.empty() && !Sockets::ParseIPv6(Utf16ToUtf8(ip), a.bytes)) {
      stack.RaiseSocketError(Id_WSAEINVAL);
    }
  } else {
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
  return a;
}

void FromAddress(const Sockets::Address& a, std::u16string& ip, uint16_t& port,
                 TIdIPVersion& version) {
  ip = AddressToText(a);
  port = a.port;
  // Any family other than IPv6 is reported as IPv4.
  version = a.family == Sockets::kFamilyIPv6 ? Id_IPv6 : Id_IPv4;
}

int32_t FamilyOf(TIdIPVersion version) {
  // Only the two known versions ever index IdIPFamily.
  if (version != Id_IPv4 && version != Id_IPv6) {
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
  return IdIPFamily[version];
}

}  // namespace

TIdStackSocketHandle TIdStackBSDBase::NewSocketHandle(int32_t ASocketType, int32_t AProtocol,
                                                      TIdIPVersion AIPVersion, bool ANonBlocking) {
  const int64_t fd = Sockets::Create(FamilyOf(AIPVersion), ASocketType, AProtocol, ANonBlocking);
  // A negative descriptor is a failure; the system's last error is raised.
  if (fd < 0) RaiseLastSocketError();
  return static_cast<TIdStackSocketHandle>(fd);
}

void TIdStackBSDBase::Bind(TIdStackSocketHandle ASocket, const std::u16string& AIP, uint16_t APort,
                           TIdIPVersion AIPVersion) {
  const Sockets::Address a = ToAddress(*this, AIP, APort, AIPVersion);
  // Bind and Connect share ToAddress, so a bad IP text fails the same way for both.
  CheckForSocketError(Sockets::Bind(Fd(ASocket), a));
}

void TIdStackBSDBase::Connect(TIdStackSocketHandle ASocket, const std::u16string& AIP,
                              uint16_t APort, TIdIPVersion AIPVersion) {
  const Sockets::Address a = ToAddress(*this, AIP, APort, AIPVersion);
  CheckForSocketError(Sockets::Connect(Fd(ASocket), a));
}

void TIdStackBSDBase::Disconnect(TIdStackSocketHandle ASocket) {
  // Shutdown and close results are ignored, as in TIdSocketHandle::CloseSocket.
  WSShutdown(ASocket, Id_SD_Send);
  WSCloseSocket(ASocket);
}

int32_t TIdStackBSDBase::WSShutdown(TIdStackSocketHandle ASocket, int32_t AHow) {
  return Sockets::Shutdown(Fd(ASocket), AHow);
}

int32_t TIdStackBSDBase::WSCloseSocket(TIdStackSocketHandle ASocket) {
  return Sockets::Close(Fd(ASocket));
}

int32_t TIdStackBSDBase::Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer,
                              int32_t AOffset, int32_t ASize) {
  const int64_t length = static_cast<int64_t>(ABuffer.size());
  // The offset is clamped to the buffer, and a negative ASize means everything from the offset.
  // With a 10-byte buffer and offset 4, size -1 sends 6 bytes and size 3 sends 3.
  const int64_t offset = std::clamp<int64_t>(AOffset, 0, length);
  int64_t count = length - offset;
  if (ASize >= 0 && ASize < count) count = ASize;
  // An empty buffer passes a null pointer with a count of 0.
  const uint8_t* data = ABuffer.empty() ? nullptr : ABuffer.data() + offset;
  return CheckForSocketError(Sockets::Send(Fd(ASocket), data, static_cast<size_t>(count)));
}

int32_t TIdStackBSDBase::Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) {
  // Asks for at most VBuffer.size() bytes into the array's start; an empty array asks for 0.
  return CheckForSocketError(Sockets::Receive(Fd(ASocket), VBuffer.data(), VBuffer.size()));
}

void TIdStackBSDBase::SetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel,
                                      int32_t AOptName, int32_t AOptVal) {
  CheckForSocketError(Sockets::SetOption(Fd(ASocket), ALevel, AOptName, AOptVal));
}

int32_t TIdStackBSDBase::GetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel,
                                         int32_t AOptName) {
  int32_t value = 0;
  // A failed read raises before the value is returned, so a 0 that comes back is a real value.
  CheckForSocketError(Sockets::GetOption(Fd(ASocket), ALevel, AOptName, value));
  return value;
}

void TIdStackBSDBase::GetSocketName(TIdStackSocketHandle ASocket, std::u16string& VIP,
                                    uint16_t& VPort, TIdIPVersion& VIPVersion) {
  Sockets::Address a;
  CheckForSocketError(Sockets::LocalAddress(Fd(ASocket), a));
  // The family comes from the address the system reports, not from the socket's setting.
  FromAddress(a, VIP, VPort, VIPVersion);
}

void TIdStackBSDBase::GetPeerName(TIdStackSocketHandle ASocket, std::u16string& VIP,
                                  uint16_t& VPort, TIdIPVersion& VIPVersion) {
  Sockets::Address a;
  CheckForSocketError(Sockets::PeerAddress(Fd(ASocket), a));
  FromAddress(a, VIP, VPort, VIPVersion);
}

std::u16string TIdStackBSDBase::HostByName(const std::u16string& AHostName,
                                           TIdIPVersion AIPVersion) {
  Sockets::Address a;
  // Only the first address of the requested family is taken; a non-zero resolver result is raised
  // as a socket error.
  const int32_t err = Sockets::ResolveFirst(Utf16ToUtf8(AHostName), FamilyOf(AIPVersion), a);
  if (err != 0) RaiseSocketError(err);
  return AddressToText(a);
}

std::u16string TIdStackBSDBase::HostName() {
  // 251 bytes with the last forced to 0, so a name that fills all 250 bytes handed over is still
  // terminated; a failure gives an empty text.
  char buffer[251] = {};
  if (!Sockets::HostName(buffer, 250)) return {};
  buffer[250] = 0;
  // The name is read in the system code page, like every other text the system hands over.
  return MultiByteToWide(GetACP(), buffer);
}

int32_t TIdStackBSDBase::WSGetLastError() { return Sockets::LastError(); }

void TIdSocketList::Add(TIdStackSocketHandle AHandle) {
  std::lock_guard<std::mutex> lock(FLock);
  // A handle added twice appears only once.
  if (std::find(FHandles.begin(), FHandles.end(), AHandle) == FHandles.end()) {
    FHandles.push_back(AHandle);
  }
}

void TIdSocketList::Remove(TIdStackSocketHandle AHandle) {
  std::lock_guard<std::mutex> lock(FLock);
  // Removes every copy; a handle not in the list changes nothing.
  FHandles.erase(std::remove(FHandles.begin(), FHandles.end(), AHandle), FHandles.end());
}

void TIdSocketList::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FHandles.clear();
}

int32_t TIdSocketList::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int32_t>(FHandles.size());
}

bool TIdSocketList::Contains(TIdStackSocketHandle AHandle) const {
  std::lock_guard<std::mutex> lock(FLock);
  return std::find(FHandles.begin(), FHandles.end(), AHandle) != FHandles.end();
}

bool TIdSocketList::SelectRead(int32_t ATimeout) const {
  std::vector<int64_t> fds;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The handles are copied under the lock and the wait runs without it, so Add or Remove from
    // another thread is not held up for the whole time-out.
    for (TIdStackSocketHandle h : FHandles) fds.push_back(static_cast<int64_t>(h));
  }
  // Nothing to watch can never become readable; do not sleep out the time-out (or forever).
  if (fds.empty()) return false;
  const int32_t n = Sockets::WaitReadable(fds.data(), fds.size(), ATimeout);
  if (n < 0) {
    const int32_t err = Sockets::LastError();
    // Raised through the stack when one exists, so a not-a-socket error becomes EIdNotASocket;
    // without a stack, a plain EIdSocketError with an empty text follows.
    if (GStack != nullptr) GStack->RaiseSocketError(err);
    throw EIdSocketError(err, Format(RSStackError, {err, u""}));
  }
  return n > 0;
}
