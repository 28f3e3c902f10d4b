// SPDX-License-Identifier: MIT
// The SMTP transcript: an intercept that follows the conversation line by line in both
// directions, so that it knows which client lines are AUTH payloads and which are message data;
// the secrets it must not show it is told, never guesses.
#include "smtp/IdSMTPTrace.h"

#include <algorithm>
#include <typeinfo>

#include "base/SysUtils.h"
#include "platform/System.h"
#include "smtp/IdExplicitTLSClientServerBase.h"
#include "smtp/IdSMTP.h"
#include "smtp/IdSMTPTraceCause.h"
#include "tls/IdSSLOpenSSL.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/IdStack.h"

namespace {

// A line longer than this is cut in the transcript (the connection's own limits still apply).
constexpr size_t kMaxTracedLine = 4096;
// A line is kept this far past the cut, so that a secret across the cut is still seen whole
// (also when control characters are mixed into it) and scrubbed before the line is cut.
constexpr size_t kKeptPastCut = 4096;

std::string Upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

// A reply line that ends its reply ("250 ok", "354"), as opposed to a continuation ("250-...").
// Blanks and control characters around it are trimmed, as the client's reader trims them.
bool IsFinalReplyLine(std::string_view line, int& code) {
  while (!line.empty() && static_cast<uint8_t>(line.front()) <= ' ') line.remove_prefix(1);
  while (!line.empty() && static_cast<uint8_t>(line.back()) <= ' ') line.remove_suffix(1);
  if (line.size() < 3 ||
      !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (line.size() > 3 && line[3] != ' ') return false;
  code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return true;
}

// "address:port", with an IPv6 address in brackets.
std::u16string Endpoint(const std::u16string& AAddress, int32_t APort) {
  const bool v6 = AAddress.find(u':') != std::u16string::npos;
  return (v6 ? u"[" + AAddress + u"]" : AAddress) + u":" + IntToStr(APort);
}

}  // namespace

TIdSMTPTrace::TIdSMTPTrace(TComponent* owner, std::unique_ptr<TIdTraceFile> AFile)
    : TIdConnectionIntercept(owner), FFile(std::move(AFile)) {}

TIdSMTPTrace::~TIdSMTPTrace() {
  if (FSelf) *FSelf = nullptr;
  BeforeDestruction();
}

void TIdSMTPTrace::Attach(TIdTCPClientCustom& AClient) {
  if (FFile) FFile->AddAccount(AClient.Username, AClient.Password);
  // Only the name is kept: a failure is usually told after the client is gone.
  FClientTarget = AClient.Host() + u":" + IntToStr(AClient.Port());
  AClient.SetIntercept(this);
  WriteSettings(AClient);
  FollowHandler(AClient);
}

void TIdSMTPTrace::Write(std::u16string_view AText, size_t AMaxChars) noexcept {
  if (FFile) FFile->WriteLine(AText, AMaxChars);
}

void TIdSMTPTrace::AddSecret(std::u16string_view ASecret) noexcept {
  if (FFile) FFile->AddSecret(ASecret);
}

void TIdSMTPTrace::AddPayload(std::u16string_view APayload) noexcept {
  if (FFile) FFile->AddPayload(APayload);
}

void TIdSMTPTrace::Note(std::u16string_view AText) noexcept { Write(AText); }

void TIdSMTPTrace::Failed(const std::exception& E) noexcept {
  try {
    std::u16string step = FRefusedStep.empty() ? FStep : FRefusedStep;
    if (step.empty() && !FClientTarget.empty()) step = u"connect to " + FClientTarget;
    // A client that requires TLS says goodbye before it gives up on STARTTLS: the failure is
    // that step's, not the QUIT's.
    if (dynamic_cast<const EIdTLSClientTLSNotAvailable*>(&E) ||
        dynamic_cast<const EIdTLSClientTLSNegCmdFailed*>(&E))
      step = u"STARTTLS";
    std::u16string className, message;
    if (const auto* e = dynamic_cast<const Exception*>(&E)) {
      className = e->ClassName();
      message = e->Message();
    } else {
      className = TypeDisplayName(typeid(E));
      message = Utf8ToUtf16(E.what());
    }
    // Reply texts end their lines with CR LF; the outcome stays on one line.
    std::u16string oneLine;
    for (const char16_t c : TrimRight(message)) {
      if (c == u'\r') continue;
      oneLine += c == u'\n' ? std::u16string(u" / ") : std::u16string(1, c);
    }
    Write(u"outcome: failed" + (step.empty() ? u"" : u" at " + step) + u": " + className + u": " +
          oneLine);
    WriteCause(E, step);
  } catch (...) {
  }
}

void TIdSMTPTrace::Connect(TComponent* AConnection) {
  try {
    FOpen = true;
    FSendLine.clear();
    FReceiveLine.clear();
    FPending.clear();
    FRefusedStep.clear();
    FInAuth = FInData = false;
    std::u16string text = u"connected";
    if (const auto* client = dynamic_cast<TIdTCPClientCustom*>(AConnection)) {
      text += u" to " + client->Host() + u":" + IntToStr(client->Port());
      const auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(client->IOHandler());
      TIdSSLSocket* socket = tls != nullptr && !tls->PassThrough() ? tls->SSLSocket() : nullptr;
      if (socket != nullptr) {
        text += u", " + socket->ProtocolVersion();
        if (TIdSSLCipher* cipher = socket->Cipher()) text += u", cipher " + cipher->Name();
      } else {
        text += u", without TLS";
      }
    }
    Write(text);
    FStep = u"greeting";
  } catch (...) {
  }
}

void TIdSMTPTrace::Disconnect() {
  try {
    if (!FOpen) return;
    FOpen = false;
    if (FInData) {
      Write(u"C: <message: " + IntToStr(FDataLines) + u" lines, " + IntToStr(FDataBytes) +
            u" bytes, not finished>");
      FInData = false;
    }
    Write(u"connection closed");
  } catch (...) {
  }
}

void TIdSMTPTrace::Receive(TIdBytes& VBuffer) {
  try {
    for (const uint8_t b : VBuffer) {
      if (b == '\n') {
        if (!FReceiveLine.empty() && FReceiveLine.back() == '\r') FReceiveLine.pop_back();
        ServerLine(FReceiveLine);
        FReceiveLine.clear();
      } else if (FReceiveLine.size() < kMaxTracedLine + kKeptPastCut) {
        FReceiveLine.push_back(static_cast<char>(b));
      }
    }
  } catch (...) {
    // Out of memory in the trace must not become a failure of the connection.
  }
}

void TIdSMTPTrace::Send(TIdBytes& VBuffer) {
  try {
    const uint8_t* p = VBuffer.data();
    size_t n = VBuffer.size();
    while (n > 0) {
      if (FInData) {
        const size_t used = DataBytes(p, n);
        p += used;
        n -= used;
        continue;
      }
      const uint8_t b = *p++;
      --n;
      if (b == '\n') {
        if (!FSendLine.empty() && FSendLine.back() == '\r') FSendLine.pop_back();
        ClientLine(FSendLine);
        FSendLine.clear();
      } else if (FSendLine.size() < kMaxTracedLine + kKeptPastCut) {
        FSendLine.push_back(static_cast<char>(b));
      }
    }
  } catch (...) {
  }
}

size_t TIdSMTPTrace::DataBytes(const uint8_t* p, size_t n) {
  // Everything up to the line "." is the message: counted, never copied.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (b != '\n') {
      FDataLineIsDot = FDataLineIsDot &&
                       ((FDataLineLength == 0 && b == '.') || (FDataLineLength == 1 && b == '\r'));
      ++FDataLineLength;
      continue;
    }
    if (FDataLineIsDot && FDataLineLength >= 1) {
      Write(u"C: <message: " + IntToStr(FDataLines) + u" lines, " + IntToStr(FDataBytes) +
            u" bytes>");
      Write(u"C: .");
      FInData = false;
      FStep = u"\".\" (end of message)";
      Sent(TCommandKind::DataEnd, FStep);
      return i + 1;
    }
    ++FDataLines;
    FDataBytes += FDataLineLength + 1;
    FDataLineLength = 0;
    FDataLineIsDot = true;
  }
  return n;
}

void TIdSMTPTrace::ClientLine(const std::string& ALine) {
  if (FInAuth) {
    // A SASL exchange: whatever the client says until the server ends it is a credential.
    Sent(TCommandKind::Auth, FStep);
    Write(u"C: " + std::u16string(kTraceRedacted));
    return;
  }
  const size_t verbEnd = ALine.find(' ');
  const std::string verb = Upper(ALine.substr(0, verbEnd));
  if (verb == "AUTH") {
    // "AUTH mechanism [initial response]": the mechanism is shown, a response never.
    const size_t mechStart =
        ALine.find_first_not_of(' ', verbEnd == std::string::npos ? ALine.size() : verbEnd);
    const size_t mechEnd =
        mechStart == std::string::npos ? std::string::npos : ALine.find(' ', mechStart);
    std::string shown = "AUTH";
    if (mechStart != std::string::npos) shown += " " + ALine.substr(mechStart, mechEnd - mechStart);
    if (mechEnd != std::string::npos &&
        ALine.find_first_not_of(' ', mechEnd) != std::string::npos) {
      shown += " <redacted>";
    }
    FInAuth = true;
    FStep = Utf8ToUtf16(shown);
    Sent(TCommandKind::Auth, FStep);
    Write(u"C: " + FStep, kMaxTracedLine + 3);
    return;
  }
  FStep = Utf8ToUtf16(ALine);
  Write(u"C: " + FStep, kMaxTracedLine + 3);
  Sent(verb == "DATA" ? TCommandKind::Data : TCommandKind::Other, FStep,
       verb == "RSET" || verb == "QUIT");
}

void TIdSMTPTrace::Sent(TCommandKind AKind, const std::u16string& AStep, bool AIsCleanup) {
  if (!AIsCleanup) FRefusedStep.clear();
  FPending.push_back({AKind, AStep});
}

void TIdSMTPTrace::ServerLine(const std::string& ALine) {
  Write(u"S: " + Utf8ToUtf16(ALine), kMaxTracedLine + 3);
  int code = 0;
  if (!IsFinalReplyLine(ALine, code)) return;
  // A reply with no command waiting is the greeting (or unsolicited).
  if (FPending.empty()) return;
  const TCommandKind kind = FPending.front().kind;
  if (code >= 400) FRefusedStep = FPending.front().step;
  FPending.pop_front();
  if (kind == TCommandKind::Auth && code != 334) FInAuth = false;
  if (kind == TCommandKind::Data && code == 354) {
    FInData = true;
    FDataLines = FDataBytes = FDataLineLength = 0;
    FDataLineIsDot = true;
    FStep = u"message data";
  }
  if (kind == TCommandKind::DataEnd && code / 100 == 2)
    Write(u"outcome: accepted: " + Utf8ToUtf16(ALine), kMaxTracedLine + 19);
}

// The handler's status event, pointing at the trace while it exists; a named type, so that a
// second Attach to the same handler can see that it is there already.
struct TIdSMTPTrace::THandlerHook {
  std::shared_ptr<TIdSMTPTrace*> trace;
  TIdStatusEvent previous;
  void operator()(TIdComponent* ASender, TIdStatus AStatus, const std::u16string& AText) const {
    if (*trace) (*trace)->HandlerStatus(ASender, AStatus);
    if (previous) previous(ASender, AStatus, AText);
  }
};

void TIdSMTPTrace::WriteSettings(TIdTCPClientCustom& AClient) noexcept {
  try {
    Write(TraceSettingsText(AClient));
  } catch (...) {
  }
}

void TIdSMTPTrace::FollowHandler(TIdTCPClientCustom& AClient) noexcept {
  try {
    TIdIOHandler* handler = AClient.IOHandler();
    if (handler == nullptr) return;
    if (!FSelf) FSelf = std::make_shared<TIdSMTPTrace*>(this);
    // Attached to this handler before: its events already come here.
    if (const auto* hook = handler->OnStatus.target<THandlerHook>();
        hook != nullptr && hook->trace == FSelf) {
      return;
    }
    handler->OnStatus = THandlerHook{FSelf, std::move(handler->OnStatus)};
    if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(handler)) {
      tls->OnBeforeConnect = [self = FSelf, previous = std::move(tls->OnBeforeConnect)](
                                 TIdSSLIOHandlerSocketOpenSSL* ASender) {
        if (*self) (*self)->TcpConnected(ASender);
        if (previous) previous(ASender);
      };
    }
  } catch (...) {
    // Without the events the transcript still has the outcome; the run goes on.
  }
}

void TIdSMTPTrace::HandlerStatus(TIdComponent* ASender, TIdStatus AStatus) noexcept {
  try {
    const auto* handler = dynamic_cast<const TIdIOHandlerSocket*>(ASender);
    if (handler == nullptr) return;
    if (AStatus == hsResolving) {
      FLookedUpHost = handler->Host();
      FStep = u"name lookup of " + FLookedUpHost;
    } else if (AStatus == hsConnecting && handler->Binding() != nullptr) {
      const std::u16string address = handler->Binding()->PeerIP();
      if (!FLookedUpHost.empty()) Write(u"resolved " + FLookedUpHost + u" to " + address);
      FLookedUpHost.clear();
      FPeer = Endpoint(address, handler->Port());
      FStep = u"connect to " + FPeer;
    }
  } catch (...) {
  }
}

void TIdSMTPTrace::TcpConnected(TIdSSLIOHandlerSocketOpenSSL* AHandler) noexcept {
  try {
    std::u16string text = u"TCP connected to " + FPeer;
    if (const TIdSocketHandle* binding = AHandler->Binding())
      text += u" from " + Endpoint(binding->IP(), binding->Port());
    Write(text);
    if (!AHandler->PassThrough())
      FStep = u"TLS handshake with " + AHandler->Host() + u" at " + FPeer;
  } catch (...) {
  }
}
void TIdSMTPTrace::WriteCause(const std::exception& E, const std::u16string& AStep) noexcept {
  try {
    const std::u16string cause = TraceCauseText(E, AStep);
    if (!cause.empty()) Write(u"cause: " + cause);
  } catch (...) {
  }
}
