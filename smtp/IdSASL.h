// SPDX-License-Identifier: MIT
// SASL logins (RFC 4422) for the protocol clients: the mechanisms a server advertises in its
// capability lines, and the challenge/response exchange with the first mechanism both sides
// know.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/LineList.h"
#include "smtp/IdTCPConnection.h"

DECLARE_EXCEPTION_CLASS(EIdSASLNotSupported, EIdException);
inline constexpr char16_t RSSASLNotSupported[] =
    u"None of the server's authentication mechanisms is available";

// One mechanism. Challenges and responses are the decoded texts; the exchange does the base64.
class TIdSASL {
 public:
  virtual ~TIdSASL();
  // The mechanism's name as servers advertise it ("PLAIN", "CRAM-MD5", ...).
  virtual std::u16string ServiceName() const = 0;
  // False when the mechanism lacks what it needs (an account, for instance).
  virtual bool IsReadyToStart() { return true; }
  // The response to the server's first challenge (empty for mechanisms the client starts).
  virtual std::u16string StartAuthenticate(const std::u16string& AChallenge,
                                           const std::u16string& AHost,
                                           const std::u16string& AProtocolName) = 0;
  // The response to every further challenge.
  virtual std::u16string ContinueAuthenticate(const std::u16string& ALastResponse,
                                              const std::u16string& AHost,
                                              const std::u16string& AProtocolName) = 0;
};

// The mechanisms a client may use, in order of preference. The entries refer to mechanisms
// that their creator keeps alive.
class TIdSASLEntries {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TIdSASL& Items(int index) const { return *FItems.at(static_cast<size_t>(index)); }
  void Add(TIdSASL& AMechanism) { FItems.push_back(&AMechanism); }
  void Clear() { FItems.clear(); }

  // The mechanism names advertised by the capability lines that start with AAuthString
  // followed by a space or "=": upper-cased (a to z only), "=" read as a space, split at
  // spaces, each name once, in order of appearance. ADestList is emptied first.
  static void ParseCapaReplyToList(const TStrings& ACapaReply, TStrings& ADestList,
                                   std::u16string_view AAuthString = u"AUTH");

  // Logs in with the first entry the server advertises: ACmd + " " + name, then each
  // continuation reply's challenge answered until a reply in AOkReplies. A refusal moves on to
  // the next usable entry; when none is left the last refusal is raised. Raises
  // EIdSASLNotSupported when no entry is usable at all.
  void LoginSASL(const std::u16string& ACmd, const std::u16string& AHost,
                 const std::u16string& AProtocolName, const TIdReplyCodes& AOkReplies,
                 const TIdReplyCodes& AContinueReplies, TIdTCPConnection& AClient,
                 const TStrings& ACapaReply) const;

 private:
  std::vector<TIdSASL*> FItems;
};
