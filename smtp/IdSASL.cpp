// SPDX-License-Identifier: MIT
// SASL logins: capability parsing and the challenge/response exchange.
#include "smtp/IdSASL.h"

#include <algorithm>

#include "base/SysUtils.h"
#include "mail/IdCoderMIME.h"
#include "transport/IdGlobal.h"

TIdSASL::~TIdSASL() = default;

namespace {

// A server that keeps challenging forever would hold the client until every read limit ran
// out; no real mechanism needs more rounds than this.
constexpr int kMaxChallengeRounds = 32;

// Challenges are base64 in the RFC 4648 alphabet; anything else in them is skipped, as a
// server's prompt may carry blanks.
std::u16string DecodeChallenge(const TStrings& text) {
  std::u16string joined;
  for (const std::u16string& line : text.Lines()) {
    joined += line;
    joined += u'\n';
  }
  TIdBytes bytes;
  DecodeBase64(joined, bytes, TIdBase64Mode::Lenient);
  return BytesToString(bytes, IdTextEncoding_8Bit());
}

}  // namespace

void TIdSASLEntries::ParseCapaReplyToList(const TStrings& ACapaReply, TStrings& ADestList,
                                          std::u16string_view AAuthString) {
  ADestList.Clear();
  for (const std::u16string& line : ACapaReply.Lines()) {
    if (line.size() <= AAuthString.size()) continue;
    if (!SameText(std::u16string_view(line).substr(0, AAuthString.size()), AAuthString)) continue;
    const char16_t next = line[AAuthString.size()];
    if (next != u' ' && next != u'=') continue;
    std::u16string rest = UpperCase(std::u16string_view(line).substr(AAuthString.size()));
    std::replace(rest.begin(), rest.end(), u'=', u' ');
    size_t pos = 0;
    while (pos < rest.size()) {
      size_t end = rest.find(u' ', pos);
      if (end == std::u16string::npos) end = rest.size();
      if (end > pos) {
        std::u16string word = rest.substr(pos, end - pos);
        if (ADestList.IndexOf(word) < 0) ADestList.Add(word);
      }
      pos = end + 1;
    }
  }
}

void TIdSASLEntries::LoginSASL(const std::u16string& ACmd, const std::u16string& AHost,
                               const std::u16string& AProtocolName, const TIdReplyCodes& AOkReplies,
                               const TIdReplyCodes& AContinueReplies, TIdTCPConnection& AClient,
                               const TStrings& ACapaReply) const {
  TStrings offered;
  ParseCapaReplyToList(ACapaReply, offered);
  bool tried = false;
  for (TIdSASL* mechanism : FItems) {
    if (offered.IndexOf(mechanism->ServiceName()) < 0 || !mechanism->IsReadyToStart()) continue;
    tried = true;
    int16_t code = AClient.SendCmd(ACmd + u" " + mechanism->ServiceName());
    for (int round = 0; IsReplyCodeIn(code, AContinueReplies); ++round) {
      // "*" cancels the exchange; the server answers it with a refusal.
      if (round == kMaxChallengeRounds) {
        code = AClient.SendCmd(u"*");
        break;
      }
      const std::u16string challenge = DecodeChallenge(AClient.LastCmdResult().Text());
      const std::u16string response =
          round == 0 ? mechanism->StartAuthenticate(challenge, AHost, AProtocolName)
                     : mechanism->ContinueAuthenticate(challenge, AHost, AProtocolName);
      const std::u16string encoded = TIdEncoderMIME().Encode(response);
      AClient.AnnounceSecret(encoded);
      // PLAIN's "authorization id NUL user NUL password": the part after the last NUL.
      if (const size_t nul = response.rfind(u'\0'); nul != std::u16string::npos)
        AClient.AnnounceSecret(std::u16string_view(response).substr(nul + 1));
      code = AClient.SendCmd(encoded);
    }
    if (IsReplyCodeIn(code, AOkReplies)) return;
  }
  if (!tried) throw EIdSASLNotSupported(RSSASLNotSupported);
  AClient.RaiseExceptionForLastCmdResult();
}
