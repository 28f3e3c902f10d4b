// SPDX-License-Identifier: MIT
// How a submission ended, as the outbox sees it: each way to fail, against a scripted server.
#include "report/Unit_Mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/LineList.h"
#include "base/SysUtils.h"
#include "report/BuildConfig.h"
#include "support/ScriptedServer.h"
#include "support/TlsTestServer.h"
#include "support/UnansweredListener.h"

namespace {

const std::u16string kReport = u"報告\r\n.dot line\r\n\r\nend\r\n";

TMailSendResult SubmitTo(uint16_t port, TStrings& lines) {
  return MailSendReportTo(u"127.0.0.1", port, u"RoZivedu3", BuildConfig::Account,
                          BuildConfig::SupportAddress, u"RoZivedu3バグ報告", 0, {}, lines);
}

TEST(Unit_MailOutcomeTest, EachWayASubmissionEnds) {
  using O = TMailSendOutcome;
  // ofThisMail: the failure is the mail's own, so that other mails may still go through the
  // same server. A server that closes right after a refusal (Exim's "drop") must still be seen
  // refusing, not as a connection that was lost.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ServerAction>> overrides;
    TlsTestServer::Fault fault;
    O outcome;
    bool ofThisMail;
    const char* failure;  // in the failure text: the server's own words
  } const cases[] = {
      {"accepted", {}, TlsTestServer::Fault::None, O::Accepted, false, ""},
      {"greeting 421",
       {{"GREETING", Reply("421 4.3.2 maintenance")}},
       {},
       O::MayPass,
       false,
       "maintenance"},
      {"greeting 554",
       {{"GREETING", Reply("554 5.3.2 not now")}},
       {},
       O::MayPass,
       false,
       "not now"},
      {"TLS handshake cut", {}, TlsTestServer::Fault::CloseMidHandshake, O::MayPass, false, ""},
      {"password 454",
       {{"AUTH-PASS", Reply("454 4.7.0 try later")}},
       {},
       O::MayPass,
       false,
       "try later"},
      {"password 535", {{"AUTH-PASS", Reply("535 5.7.8 bad")}}, {}, O::Permanent, false, "bad"},
      {"MAIL 451", {{"MAIL", Reply("451 4.3.0 later")}}, {}, O::MayPass, true, "later"},
      {"MAIL 550", {{"MAIL", Reply("550 5.7.1 no")}}, {}, O::Permanent, true, "no"},
      {"MAIL 550, closed",
       {{"MAIL", Reply("550 5.7.1 no").ThenClose()}},
       {},
       O::Permanent,
       true,
       "no"},
      {"RCPT 450", {{"RCPT", Reply("450 4.2.0 full")}}, {}, O::MayPass, true, "full"},
      {"RCPT 450, closed",
       {{"RCPT", Reply("450 4.2.0 full").ThenClose()}},
       {},
       O::MayPass,
       true,
       "full"},
      {"RCPT 550", {{"RCPT", Reply("550 5.1.1 unknown")}}, {}, O::Permanent, true, "unknown"},
      {"RCPT 550, closed",
       {{"RCPT", Reply("550 5.1.1 unknown").ThenClose()}},
       {},
       O::Permanent,
       true,
       "unknown"},
      {"DATA 554", {{"DATA", Reply("554 5.3.0 no")}}, {}, O::Permanent, true, "no"},
      {"final 452", {{"DATA-END", Reply("452 4.3.1 storage")}}, {}, O::MayPass, true, "storage"},
      {"final 552", {{"DATA-END", Reply("552 5.3.4 too big")}}, {}, O::Permanent, true, "too big"},
      {"final 550, closed",
       {{"DATA-END", Reply("550 5.7.1 spam").ThenClose()}},
       {},
       O::Permanent,
       true,
       "spam"},
      {"lost before the final reply", {{"DATA-END", CloseConnection()}}, {}, O::MayPass, false, ""},
      {"reset mid-dialogue", {{"RCPT", ResetConnection()}}, {}, O::MayPass, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer script;
    script.WaitMs(3000);
    for (const auto& [step, action] : c.overrides) script.On(step, action);
    TlsTestServer::Options options;
    options.fault = c.fault;
    options.session = [&script](TestChannel& channel) { script.RunDialogue(channel); };
    TlsTestServer tls(options);
    TStrings lines;
    lines.SetText(kReport);
    const TStrings original = lines;
    const TMailSendResult r = SubmitTo(tls.Port(), lines);
    EXPECT_TRUE(tls.WaitDone(15000));
    EXPECT_EQ(r.Outcome, c.outcome) << testing::PrintToString(Utf16ToUtf8(r.Failure));
    EXPECT_EQ(r.OfThisMail, c.ofThisMail);
    EXPECT_NE(Utf16ToUtf8(r.Failure).find(c.failure), std::string::npos) << Utf16ToUtf8(r.Failure);
    if (c.outcome == O::Accepted) {
      EXPECT_EQ(lines.Count(), 0) << "the lines went into the message";
      EXPECT_TRUE(r.FailureClass.empty());
    } else {
      // Handed back whole, to be kept.
      EXPECT_EQ(lines.GetTextStr(), original.GetTextStr());
      EXPECT_FALSE(r.FailureClass.empty());
    }
  }
}

// A cut of the report went out to a server with a small limit: whatever became of it, the
// caller gets the whole report back, never the cut, and nothing of it once it is accepted.
TEST(Unit_MailOutcomeTest, ACutAttemptHandsBackTheWholeReport) {
  using O = TMailSendOutcome;
  std::u16string report;
  for (int i = 0; report.size() < 100000; ++i)
    report += u"行 " + IntToStr(i) + u" of the report\r\n";
  const struct {
    const char* name;
    ServerAction final;
    O outcome;
  } cases[] = {
      {"accepted", Reply("250 2.0.0 OK"), O::Accepted},
      {"final 452", Reply("452 4.3.1 storage"), O::MayPass},
      {"final 552", Reply("552 5.3.4 too big"), O::Permanent},
      {"lost before the final reply", CloseConnection(), O::MayPass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer script;
    script.WaitMs(3000);
    script.On("EHLO", Reply({"250-scripted.test", "250-AUTH LOGIN", "250 SIZE 30000"}));
    script.On("DATA-END", c.final);
    TlsTestServer::Options options;
    options.session = [&script](TestChannel& channel) { script.RunDialogue(channel); };
    TlsTestServer tls(options);
    TStrings lines;
    lines.SetText(report);
    const TMailSendResult r = SubmitTo(tls.Port(), lines);
    EXPECT_TRUE(tls.WaitDone(15000));
    EXPECT_EQ(r.Outcome, c.outcome);
    ASSERT_EQ(script.Messages().size(), 1u);
    EXPECT_LE(script.Messages()[0].size(), 30000u);
    if (c.outcome == O::Accepted) {
      EXPECT_EQ(lines.Count(), 0);
    } else {
      EXPECT_TRUE(lines.GetTextStr() == report);
    }
  }
}

TEST(Unit_MailOutcomeTest, NoConnectionMayPass) {
  TStrings lines;
  lines.SetText(kReport);
  TMailSendResult r = SubmitTo(ClosedLoopbackPort(), lines);
  EXPECT_EQ(r.Outcome, TMailSendOutcome::MayPass);
  EXPECT_EQ(lines.GetTextStr(), kReport);
  // A name that does not resolve; only where the resolver is the tests' own.
  if (std::getenv("DAVOZAVEV_LOCAL_RESOLVER") == nullptr) return;
  r = MailSendReportTo(u"no-such-host.invalid", 465, u"RoZivedu3", BuildConfig::Account,
                       BuildConfig::SupportAddress, u"s", 0, {}, lines);
  EXPECT_EQ(r.Outcome, TMailSendOutcome::MayPass);
  EXPECT_EQ(lines.GetTextStr(), kReport);
}

}  // namespace
