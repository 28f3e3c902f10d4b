// SPDX-License-Identifier: MIT
// The SMTP transcript: an intercept that follows the conversation line by line in both
// directions, so that it knows which client lines are AUTH payloads and which are message data;
// the secrets it must not show it is told, never guesses.
#include "smtp/IdSMTPTrace.h"

#include <algorithm>
#include <iterator>
#include <typeinfo>

#include "mail/IdCoderMIME.h"
#include "platform/DateUtils.h"
#include "platform/FileSystem.h"
#include "platform/SysUtils.h"
#include "platform/System.h"
#include "smtp/IdExplicitTLSClientServerBase.h"
#include "smtp/IdReplySMTP.h"
#include "smtp/IdSMTP.h"
#include "tls/IdSSLOpenSSL.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/IdStack.h"

namespace {

constexpr char16_t kRedacted[] = u"<redacted>";
constexpr size_t kRedactedLength = sizeof(kRedacted) / sizeof(kRedacted[0]) - 1;
// A line longer than this is cut in the transcript (the connection's own limits still apply).
constexpr size_t kMaxTracedLine = 4096;
// A line is kept this far past the cut, so that a secret across the cut is still seen whole
// (also when control characters are mixed into it) and scrubbed before the line is cut.
constexpr size_t kKeptPastCut = 4096;
// Pieces of a secret this long or longer are never shown.
constexpr size_t kPieceLength = 4;

std::u16string TwoDigits(int v) {
  return std::u16string{static_cast<char16_t>(u'0' + v / 10 % 10),
                        static_cast<char16_t>(u'0' + v % 10)};
}

std::u16string TimeStamp() {
  const TDateTimeParts t = DecodeDateTime(Now());
  const int32_t offset = LocalUtcOffsetSeconds();
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  return Format(u"%.4d-%s-%s %s:%s:%s.%.3d %s%s:%s",
                {t.Year, TwoDigits(t.Month), TwoDigits(t.Day), TwoDigits(t.Hour),
                 TwoDigits(t.Minute), TwoDigits(t.Second), t.Millisecond, offset < 0 ? u"-" : u"+",
                 TwoDigits(minutes / 60), TwoDigits(minutes % 60)});
}

// Controls shown as \xNN: a server's reply or an exception message must not be able to move
// the cursor of whoever reads the file on a terminal, or to start a line that looks like ours.
bool IsControl(char16_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Code points a reader does not see: controls (shown as "\xNN") and every code point that
// shows nothing, or nothing of its own (format characters, Unicode's general category Cf, and
// its default-ignorable code points: joiners, direction marks and isolates, variation
// selectors, fillers, tag characters). A secret with some of them mixed in still reads as the
// secret on a terminal.
bool IsInvisible(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kInvisible[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
      {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  if (c < 0x10000 && IsControl(static_cast<char16_t>(c))) return true;
  return std::any_of(std::begin(kInvisible), std::end(kInvisible),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// The length (1 or 2 units) of the invisible code point at AText[i], 0 for a visible one.
size_t InvisibleUnitsAt(std::u16string_view AText, size_t i) {
  const char16_t c = AText[i];
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 &&
      AText[i + 1] <= 0xDFFF) {
    const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                        (static_cast<char32_t>(AText[i + 1]) - 0xDC00);
    return IsInvisible(cp) ? 2 : 0;
  }
  return IsInvisible(c) ? 1 : 0;
}

std::u16string Printable(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    if (IsControl(c)) {
      out += Format(u"\\x%.2X", {static_cast<unsigned>(c)});
    } else {
      out.push_back(c);
    }
  }
  return out;
}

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdTraceRedactor

void TIdTraceRedactor::AddSecret(std::u16string_view ASecret) {
  if (ASecret.empty()) return;
  const size_t length = std::min(ASecret.size(), kPieceLength);
  for (size_t i = 0; i + length <= ASecret.size(); ++i) FPieces.emplace(ASecret.substr(i, length));
  if (std::find(FPieceLengths.begin(), FPieceLengths.end(), length) == FPieceLengths.end())
    FPieceLengths.push_back(length);
}

void TIdTraceRedactor::AddPayload(std::u16string_view APayload) {
  if (!APayload.empty() &&
      std::find(FPayloads.begin(), FPayloads.end(), APayload) == FPayloads.end())
    FPayloads.emplace_back(APayload);
}

void TIdTraceRedactor::AddAccount(std::u16string_view AUsername, std::u16string_view APassword) {
  // As the login sends them: one byte per character, one unbroken base64 line.
  if (!APassword.empty()) {
    AddSecret(APassword);
    AddSecret(TIdEncoderMIME().Encode(APassword));
  }
  if (!AUsername.empty()) AddPayload(TIdEncoderMIME().Encode(AUsername));
}

void TIdTraceRedactor::Mark(std::u16string_view AText, bool ASkipInvisible,
                            std::vector<bool>& AMarked) const {
  // The text as it reads: where each visible character stands in AText.
  std::u16string seen;
  std::vector<size_t> at;
  for (size_t i = 0; i < AText.size(); ++i) {
    if (ASkipInvisible) {
      if (const size_t skip = InvisibleUnitsAt(AText, i); skip > 0) {
        i += skip - 1;
        continue;
      }
    }
    seen.push_back(AText[i]);
    at.push_back(i);
  }
  const auto mark = [&](size_t AFrom, size_t ALength) {
    // The invisible characters between its first and last one go with the text.
    std::fill(AMarked.begin() + static_cast<std::ptrdiff_t>(at[AFrom]),
              AMarked.begin() + static_cast<std::ptrdiff_t>(at[AFrom + ALength - 1] + 1), true);
  };
  for (const std::u16string& payload : FPayloads)
    for (size_t i = seen.find(payload); i != std::u16string::npos; i = seen.find(payload, i + 1))
      mark(i, payload.size());
  std::u16string piece;
  for (const size_t length : FPieceLengths) {
    for (size_t i = 0; i + length <= seen.size(); ++i) {
      piece.assign(seen, i, length);
      if (FPieces.count(piece) != 0) mark(i, length);
    }
  }
}

std::u16string TIdTraceRedactor::Redact(std::u16string_view AText, size_t AMaxChars) const {
  // Scrubbed first, then cut: a secret across the cut would otherwise leave its first part.
  std::vector<bool> marked(AText.size(), false);
  if (!Empty()) Mark(AText, true, marked);
  // Pieces of text and "<redacted>" (an empty piece), up to the cut.
  std::vector<std::u16string_view> parts;
  size_t length = 0;
  for (size_t i = 0; i < AText.size() && length < AMaxChars;) {
    size_t end = i;
    while (end < AText.size() && marked[end] == marked[i]) ++end;
    if (marked[i]) {
      parts.emplace_back();
      length += kRedactedLength;
    } else {
      const size_t take = std::min(end - i, AMaxChars - length);
      parts.push_back(AText.substr(i, take));
      length += take;
    }
    i = end;
  }
  std::u16string out;
  for (const std::u16string_view part : parts) {
    if (part.empty()) {
      out += kRedacted;
      continue;
    }
    // "\xNN" must not spell a piece either (a secret may hold a backslash): the shown text is
    // scrubbed once more.
    const std::u16string shown = Printable(part);
    std::vector<bool> again(shown.size(), false);
    if (!Empty()) Mark(shown, false, again);
    for (size_t i = 0; i < shown.size(); ++i) {
      if (!again[i]) {
        out.push_back(shown[i]);
      } else if (i == 0 || !again[i - 1]) {
        out += kRedacted;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TIdTraceFile

std::unique_ptr<TIdTraceFile> TIdTraceFile::Open(const std::u16string& AFileName) {
  if (AFileName.empty()) return nullptr;
  int error = 0;
  const int fd = OpenFileForNonBlockingAppend(AFileName, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TIdTraceFile>(new TIdTraceFile(fd));
}

TIdTraceFile::~TIdTraceFile() {
  if (FHandle < 0) return;
  if (FDropped > 0) {
    try {
      WriteLine(u"trace: " + IntToStr(FDropped) +
                u" lines dropped (the file did not take them at once)");
    } catch (...) {
    }
  }
  FileClose(FHandle);
}

void TIdTraceFile::AddSecret(std::u16string_view ASecret) noexcept {
  try {
    FRedactor.AddSecret(ASecret);
  } catch (...) {
    // Out of memory: nothing can be written safely any more.
    FileClose(FHandle);
    FHandle = -1;
  }
}

void TIdTraceFile::AddPayload(std::u16string_view APayload) noexcept {
  try {
    FRedactor.AddPayload(APayload);
  } catch (...) {
    FileClose(FHandle);
    FHandle = -1;
  }
}

void TIdTraceFile::AddAccount(std::u16string_view AUsername,
                              std::u16string_view APassword) noexcept {
  try {
    FRedactor.AddAccount(AUsername, APassword);
  } catch (...) {
    FileClose(FHandle);
    FHandle = -1;
  }
}

void TIdTraceFile::WriteLine(std::u16string_view AText, size_t AMaxChars) noexcept {
  if (FHandle < 0) return;
  try {
    // One write per line, so that lines of two writers appending to the same file stay whole.
    std::string line = Utf16ToUtf8(TimeStamp() + u" " + FRedactor.Redact(AText, AMaxChars)) + "\n";
    if (FLineOpen) line.insert(0, 1, '\n');
    // Never a wait: a reader that does not keep up loses lines, the run goes on.
    int error = 0;
    const int64_t written =
        FileWriteOnce(FHandle, line.data(), static_cast<int64_t>(line.size()), error);
    if (written == static_cast<int64_t>(line.size())) {
      FLineOpen = false;
      return;
    }
    ++FDropped;
    if (written > 0) FLineOpen = true;
  } catch (...) {
    // Out of memory while tracing: the line is lost, the run goes on.
    ++FDropped;
  }
}

// ---------------------------------------------------------------------------------------------
// TIdSMTPTrace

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
    Write(u"C: " + std::u16string(kRedacted));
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

// ---------------------------------------------------------------------------------------------
// The connection's settings, the steps of the connect and the cause of a failure

namespace {

std::u16string TLSModeText(TIdUseTLS AMode) {
  switch (AMode) {
    case utNoTLSSupport:
      return u"no TLS";
    case utUseImplicitTLS:
      return u"implicit TLS";
    case utUseRequireTLS:
      return u"STARTTLS required";
    case utUseExplicitTLS:
      return u"STARTTLS when offered";
  }
  return u"TLS mode " + IntToStr(static_cast<int32_t>(AMode));
}

std::u16string TimeoutText(int32_t AMs) {
  return AMs > 0 ? IntToStr(AMs) + u" ms" : std::u16string(u"none");
}

// Which certificates the handler accepts. The system's store can be replaced through OpenSSL's
// own environment variables, which is worth seeing when a CA is unknown.
std::u16string CertificateCheckText(TIdSSLOptions& AOptions) {
  if (!AOptions.VerifyMode.Contains(sslvrfPeer)) return u"not checked";
  std::u16string store;
  for (const char16_t* variable : {u"SSL_CERT_FILE", u"SSL_CERT_DIR"}) {
    const std::u16string value = GetEnvironmentVariable(variable);
    if (!value.empty())
      store += (store.empty() ? u"" : u", ") + std::u16string(variable) + u"=" + value;
  }
  std::u16string text = u"checked against the system's CA store";
  if (!store.empty()) text += u" (" + store + u")";
  if (!AOptions.RootCertFile.empty()) text += u" and " + AOptions.RootCertFile;
  if (!AOptions.VerifyDirs.empty()) text += u" and " + AOptions.VerifyDirs;
  text += AOptions.VerifyHostName ? u", its name against the host" : u", its name not checked";
  return text;
}

// "address:port", with an IPv6 address in brackets.
std::u16string Endpoint(const std::u16string& AAddress, int32_t APort) {
  const bool v6 = AAddress.find(u':') != std::u16string::npos;
  return (v6 ? u"[" + AAddress + u"]" : AAddress) + u":" + IntToStr(APort);
}

std::u16string HandshakeCause(const TIdSSLHandshakeFailure& F) {
  std::u16string text = F.Cause;
  if (F.VerifyResult != 0) text += u" (verify result " + IntToStr(F.VerifyResult) + u")";
  if (!F.PeerSubject.empty() || !F.PeerIssuer.empty()) {
    if (text.empty()) text = u"the TLS handshake failed";
    text += u"; server certificate subject \"" + F.PeerSubject + u"\", issuer \"" + F.PeerIssuer +
            u"\"";
  }
  return text;
}

// What the server refused, told by the command it answered (the step's first word).
std::u16string ReplyCause(const EIdSMTPReplyError& E, const std::u16string& AStep) {
  std::u16string verb = AStep.substr(0, AStep.find(u' '));
  for (auto& c : verb)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  std::u16string what = u"the command was refused";
  if (verb == u"GREETING") what = u"the server refused the session in its greeting";
  if (verb == u"EHLO" || verb == u"HELO") what = u"the server refused the introduction";
  if (verb == u"AUTH") what = u"the login was refused";
  if (verb == u"MAIL") what = u"the sender was refused";
  if (verb == u"RCPT") what = u"the recipient was refused";
  if (verb == u"DATA") what = u"the server refused to take a message";
  if (verb == u"\".\"") what = u"the message was refused";
  std::u16string code = IntToStr(E.ErrorCode());
  if (E.EnhancedCode().Available()) code += u" " + E.EnhancedCode().ReplyAsStr();
  const int32_t kind = E.ErrorCode() / 100;
  return what + u": reply " + code +
         (kind == 4   ? u" (temporary: a later try may succeed)"
          : kind == 5 ? u" (permanent)"
                      : u"");
}

std::u16string CauseOf(const std::exception& E, const std::u16string& AStep) {
  if (const auto* e = dynamic_cast<const EIdOpenSSLError*>(&E)) {
    if (const TIdSSLHandshakeFailure* f = e->HandshakeFailure()) return HandshakeCause(*f);
    if (dynamic_cast<const EIdOSSLCouldNotLoadSSLLibrary*>(e) && FFailedLoadList.Count() > 0) {
      std::u16string text = u"the TLS library cannot be used: ";
      for (int i = 0; i < FFailedLoadList.Count(); ++i)
        text += (i > 0 ? u"; " : u"") + FFailedLoadList[i];
      return text;
    }
    return {};
  }
  if (const auto* e = dynamic_cast<const EIdSocketError*>(&E))
    return u"socket error " + IntToStr(e->LastError()) + u": " + SocketErrorText(e->LastError());
  if (const auto* e = dynamic_cast<const EIdSMTPReplyError*>(&E)) return ReplyCause(*e, AStep);
  if (dynamic_cast<const EIdConnectTimeout*>(&E))
    return u"the server did not answer the TCP connect within the connect time-out";
  if (dynamic_cast<const EIdSMTPDataEndTimeout*>(&E))
    return u"the server did not answer the end of the message in time: it may have accepted the "
           u"mail, and a later attempt may deliver it a second time";
  if (dynamic_cast<const EIdReadTimeout*>(&E))
    return u"the server did not answer within the read time-out";
  if (dynamic_cast<const EIdConnClosedGracefully*>(&E)) return u"the server closed the connection";
  if (dynamic_cast<const EIdTLSClientTLSNotAvailable*>(&E))
    return u"the server does not offer STARTTLS, which this client requires before the login";
  if (dynamic_cast<const EIdTLSClientTLSNegCmdFailed*>(&E))
    return u"the server refused STARTTLS, which this client requires before the login";
  // A failure that wraps another (a bind, the socket stack's start) has the other's cause.
  if (const auto* e = dynamic_cast<const EIdException*>(&E); e && e->InnerException()) {
    try {
      std::rethrow_exception(e->InnerException());
    } catch (const std::exception& inner) {
      return CauseOf(inner, AStep);
    } catch (...) {
    }
  }
  return {};
}

}  // namespace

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
    std::u16string text =
        u"settings: host " + AClient.Host() + u", port " + IntToStr(AClient.Port());
    const auto* client = dynamic_cast<const TIdExplicitTLSClient*>(&AClient);
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AClient.IOHandler());
    if (client) text += u", " + TLSModeText(client->UseTLS());
    if (tls && (!client || client->UseTLS() != utNoTLSSupport)) {
      text += u", TLS versions offered: " + SSLVersionsText(tls->SSLOptions().SSLVersions());
      text += u", server certificate " + CertificateCheckText(tls->SSLOptions());
    }
    text += u", connect time-out " + TimeoutText(AClient.ConnectTimeout()) + u", read time-out " +
            TimeoutText(AClient.ReadTimeout());
    Write(text);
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
    const std::u16string cause = CauseOf(E, AStep);
    if (!cause.empty()) Write(u"cause: " + cause);
  } catch (...) {
  }
}
