// SPDX-License-Identifier: MIT
#include "smtp/IdSMTPTraceCause.h"

#include "base/SysUtils.h"
#include "platform/System.h"
#include "smtp/IdExplicitTLSClientServerBase.h"
#include "smtp/IdReplySMTP.h"
#include "smtp/IdSMTP.h"
#include "tls/IdSSLOpenSSL.h"
#include "transport/IdStack.h"

namespace {

// This names the client's TLS mode in words. A value outside the four listed modes is shown by its
// number, such as "TLS mode 7", instead of being left blank.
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

// Zero or a negative time-out is shown as "none"; 30000 gives "30000 ms".
std::u16string TimeoutText(int32_t AMs) {
  return AMs > 0 ? IntToStr(AMs) + u" ms" : std::u16string(u"none");
}

// Which certificates the handler accepts. The system's store can be replaced through OpenSSL's
// own environment variables, which is worth seeing when a CA is unknown.
std::u16string CertificateCheckText(TIdSSLOptions& AOptions) {
  // Without peer verification the certificate store plays no part, so nothing about it is listed.
  if (!AOptions.VerifyMode.Contains(sslvrfPeer)) return u"not checked";
  std::u16string store;
  // Only variables that are set and non-empty are listed, joined by ", ". With just SSL_CERT_FILE
  // set to a.pem, the text gains " (SSL_CERT_FILE=a.pem)".
  for (const char16_t* variable : {u"SSL_CERT_FILE", u"SSL_CERT_DIR"}) {
    const std::u16string value = GetEnvironmentVariable(variable);
    if (!value.empty())
      store += (store.empty() ? u"" : u", ") + std::u16string(variable) + u"=" + value;
  }
  std::u16string text = u"checked against the system's CA store";
  if (!store.empty()) text += u" (" + store + u")";
  // The handler's own root file and verify directories follow the system store, each added with "
  // and ".
  if (!AOptions.RootCertFile.empty()) text += u" and " + AOptions.RootCertFile;
  if (!AOptions.VerifyDirs.empty()) text += u" and " + AOptions.VerifyDirs;
  text += AOptions.VerifyHostName ? u", its name against the host" : u", its name not checked";
  return text;
}

// This starts from the handshake's own cause text and adds the verify result only when it is
// non-zero.
std::u16string HandshakeCause(const TIdSSLHandshakeFailure& F) {
  std::u16string text = F.Cause;
  if (F.VerifyResult != 0) text += u" (verify result " + IntToStr(F.VerifyResult) + u")";
  if (!F.PeerSubject.empty() || !F.PeerIssuer.empty()) {
    // A failure that carries certificate names but no cause text still gets a lead-in, so the
    // result never starts with "; ".
    if (text.empty()) text = u"the TLS handshake failed";
    text += u"; server certificate subject \"" + F.PeerSubject + u"\", issuer \"" + F.PeerIssuer +
            u"\"";
  }
  return text;
}

// What the server refused, told by the command it answered (the step's first word).
std::u16string ReplyCause(const EIdSMTPReplyError& E, const std::u16string& AStep) {
  // The step's first word names the command, and with no blank the whole step is used. Only ASCII
  // letters are upper-cased, so "rcpt TO:<a>" matches as RCPT.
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
  // The end of the message is recorded as a quoted dot, so its step's first word is the dot with
  // its quotes.
  if (verb == u"\".\"") what = u"the message was refused";
  std::u16string code = IntToStr(E.ErrorCode());
  if (E.EnhancedCode().Available()) code += u" " + E.EnhancedCode().ReplyAsStr();
  // The first digit of the code is its class: 4 is temporary, 5 permanent, and any other class
  // gets no note. For example, 451 gives "...: reply 451 (temporary: a later try may succeed)".
  const int32_t kind = E.ErrorCode() / 100;
  return what + u": reply " + code +
         (kind == 4   ? u" (temporary: a later try may succeed)"
          : kind == 5 ? u" (permanent)"
                      : u"");
}

}  // namespace

std::u16string TraceCauseText(const std::exception& E, const std::u16string& AStep) {
  // OpenSSL errors are tested first and end the search here. One that is neither a handshake
  // failure nor a load failure with recorded reasons has no cause beyond its message.
  if (const auto* e = dynamic_cast<const EIdOpenSSLError*>(&E)) {
    if (const TIdSSLHandshakeFailure* f = e->HandshakeFailure()) return HandshakeCause(*f);
    // Each recorded load failure is listed, joined by "; ". An empty list falls through to the
    // empty result.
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
  // This is tested before the general read time-out, so an exception that matches both gets the
  // more specific text.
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
    // The inner exception is rethrown to recover its dynamic type, then examined with the same
    // step. A chain is followed to its end, and an inner exception not derived from std::exception
    // yields the empty result.
    try {
      std::rethrow_exception(e->InnerException());
    } catch (const std::exception& inner) {
      return TraceCauseText(inner, AStep);
    } catch (...) {
    }
  }
  return {};
}

// Host and port always appear, and both time-outs come last. The TLS mode appears only for an
// explicit-TLS client.
std::u16string TraceSettingsText(TIdTCPClientCustom& AClient) {
  std::u16string text = u"settings: host " + AClient.Host() + u", port " + IntToStr(AClient.Port());
  const auto* client = dynamic_cast<const TIdExplicitTLSClient*>(&AClient);
  auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(AClient.IOHandler());
  if (client) text += u", " + TLSModeText(client->UseTLS());
  // The offered versions and certificate check appear only for an OpenSSL handler. A client that
  // is not explicit-TLS has no mode to test, so its handler's settings are shown; an explicit-TLS
  // client shows them unless it uses utNoTLSSupport.
  if (tls && (!client || client->UseTLS() != utNoTLSSupport)) {
    text += u", TLS versions offered: " + SSLVersionsText(tls->SSLOptions().SSLVersions());
    text += u", server certificate " + CertificateCheckText(tls->SSLOptions());
  }
  text += u", connect time-out " + TimeoutText(AClient.ConnectTimeout()) + u", read time-out " +
          TimeoutText(AClient.ReadTimeout());
  return text;
}
