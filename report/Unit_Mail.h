// SPDX-License-Identifier: MIT
// Submission of the bug report as one mail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/DateUtils.h"

class TStrings;

// Sends BodyText as one plain-text mail from FromName <FromMailAddress> to ToMailAddress with
// SubjectText, through the submission server fixed at build time. Never lets an exception out
// (neither the library's nor the runtime's, such as running out of memory): the caller cannot
// tell success from failure.
void MailSend(const std::u16string& FromName, const std::u16string& FromMailAddress,
              const std::u16string& ToMailAddress, const std::u16string& SubjectText,
              const std::u16string& BodyText);
// The same with the body's lines handed over: they become the message body's as they are
// (BodyLines is left empty), so the report is held once and its joined text is never built.
// For lines none of which holds a CR or LF, this sends what MailSend with their text sends.
void MailSend(const std::u16string& FromName, const std::u16string& FromMailAddress,
              const std::u16string& ToMailAddress, const std::u16string& SubjectText,
              TStrings&& BodyLines);

// MailSend with the server given: AHost and APort as the client is configured with them (the
// shipped program passes its build's host and 587, which implicit TLS turns into 465). Tests
// use it to reach a server on an ephemeral loopback port; the program has no other way in.
void MailSendTo(const std::u16string& AHost, uint16_t APort, const std::u16string& FromName,
                const std::u16string& FromMailAddress, const std::u16string& ToMailAddress,
                const std::u16string& SubjectText, const std::u16string& BodyText);
void MailSendTo(const std::u16string& AHost, uint16_t APort, const std::u16string& FromName,
                const std::u16string& FromMailAddress, const std::u16string& ToMailAddress,
                const std::u16string& SubjectText, TStrings&& BodyLines);

// How a submission ended: the mail was accepted, refused for good (a later attempt would be
// refused the same way), or it failed in a way that a later attempt may get past.
enum class TMailSendOutcome { Accepted, Permanent, MayPass };
struct TMailSendResult {
  TMailSendOutcome Outcome = TMailSendOutcome::Accepted;
  // The failure's exception class and message (its lines joined with " / "), scrubbed of the
  // account's password as the transcript scrubs it; empty when accepted.
  std::u16string FailureClass;
  std::u16string Failure;
  // The Message-ID the mail went out with (or would have), to be given again to every later
  // attempt at the same report.
  std::u16string MessageId;
  // The failure was this mail's own: the server had greeted, introduced and logged in, and
  // then refused the mail (or the mail could not be made). It says nothing about the
  // connection, so other mails may still go through it; any other failure would meet them too.
  bool OfThisMail = false;
  // The server had the whole message and did not answer it in time: it may have accepted it,
  // and a later attempt may deliver it again (with the same Message-ID).
  bool MayHaveBeenDelivered = false;
};
// The outcome of a submission that ended with E. AConnected: the server had greeted and the
// introduction was done, so that a reply error came from the login or the mail transaction.
// Only a 5xx reply from those is permanent; everything else may pass.
TMailSendOutcome ClassifySendFailure(const std::exception& E, bool AConnected);

// MailSendTo with the lines handed over and the outcome returned, the mail dated ADate (0: the
// time it is sent) with the Message-ID AMsgId (empty: a new one, returned in the result). The
// lines go into the body as they are; on a failure BodyLines holds them again, so that the
// caller can keep the report without having held it twice. Every submission to a server that
// declares a size limit the message would pass sends the report cut to fit
// (report/ReportCut.h); a failure hands back the whole report all the same, never the cut.
TMailSendResult MailSendReportTo(const std::u16string& AHost, uint16_t APort,
                                 const std::u16string& FromName,
                                 const std::u16string& FromMailAddress,
                                 const std::u16string& ToMailAddress,
                                 const std::u16string& SubjectText, TDateTime ADate,
                                 const std::u16string& AMsgId, TStrings& BodyLines);
// The same through the build's server.
TMailSendResult MailSendReport(const std::u16string& FromName,
                               const std::u16string& FromMailAddress,
                               const std::u16string& ToMailAddress,
                               const std::u16string& SubjectText, TDateTime ADate,
                               const std::u16string& AMsgId, TStrings& BodyLines);

class TIdMessage;
// Fills Msg as MailSend sends it, all but the body: plain text in UTF-8 with a base64 body,
// header words base64 in UTF-8, from FromName <FromMailAddress> to ToMailAddress with
// SubjectText, identified by AMsgId (none when empty), declared MIME.
void BuildReportMessage(TIdMessage& Msg, const std::u16string& FromName,
                        const std::u16string& FromMailAddress, const std::u16string& ToMailAddress,
                        const std::u16string& SubjectText, const std::u16string& AMsgId);

class TIdTraceFile;
// The environment variable that names a file to which a run appends its transcript.
inline constexpr char16_t kTraceVariable[] = u"DAVOZAVEV_TRACE";
// The file kTraceVariable names, opened for appending; none when the variable is unset or
// empty or the file cannot be opened (the run then goes on without a transcript).
std::unique_ptr<TIdTraceFile> OpenTraceFile() noexcept;

// Holder of the message's OnInitializeISO handler, which picks the header encoding: base64
// encoded words in UTF-8. It has no state; it is a class only because the handler is a method.
class TDummy {
 public:
  void IdMessage_InitializeISO(char16_t& VHeaderEncoding, std::u16string& VCharSet);
};

// Lives from module start-up to shutdown.
extern std::unique_ptr<TDummy> Dummy;
