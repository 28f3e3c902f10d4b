// SPDX-License-Identifier: MIT
#include "report/Outbox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/LineList.h"
#include "base/SysUtils.h"
#include "mail/IdCoderMIME.h"
#include "mail/IdMessage.h"
#include "platform/PrivateDir.h"
#include "report/BuildConfig.h"
#include "report/OutboxItem.h"
#include "smtp/IdTraceFile.h"
#include "support/BuildPaths.h"
#include "support/Process.h"
#include "support/ScriptedServer.h"
#include "support/TlsTestServer.h"
#include "support/UnansweredListener.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TStrings LinesOf(const std::u16string& text) {
  TStrings lines;
  lines.SetText(text);
  return lines;
}

TMailSendResult Result(TMailSendOutcome outcome) {
  TMailSendResult r;
  r.Outcome = outcome;
  if (outcome != TMailSendOutcome::Accepted) {
    r.FailureClass = u"EIdSMTPReplyError";
    r.Failure = outcome == TMailSendOutcome::Permanent ? u"550 no\r\n" : u"421 busy\r\n";
  }
  return r;
}

// Stands in for the server: answers each attempt with the next scripted outcome (accepting once
// the script is used up) and records what was accepted.
struct FakeServer {
  std::mutex mutex;
  std::deque<TMailSendOutcome> script;
  std::vector<std::u16string> accepted;
  std::vector<TDateTime> dates;
  // The Message-ID each attempt was given; an attempt given none makes this one.
  std::vector<std::u16string> ids;
  std::u16string freshId = u"<ffffffffffffffffffffffffffffffff@rozivedu3.example>";
  int attempts = 0;
  int delayMs = 0;

  TOutboxSendProc Proc() {
    return [this](TDateTime date, const std::u16string& msgId, TStrings& lines) {
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      std::lock_guard<std::mutex> lock(mutex);
      ++attempts;
      ids.push_back(msgId);
      TMailSendOutcome outcome = TMailSendOutcome::Accepted;
      if (!script.empty()) {
        outcome = script.front();
        script.pop_front();
      }
      if (outcome == TMailSendOutcome::Accepted) {
        // Taken, as the real submission takes them.
        TStrings taken;
        taken.TakeLines(lines);
        accepted.push_back(taken.GetTextStr());
        dates.push_back(date);
      }
      TMailSendResult result = Result(outcome);
      result.MessageId = msgId.empty() ? freshId : msgId;
      return result;
    };
  }
};

struct OutboxFixture : testing::Test {
  TempDir temp;
  std::string outboxDir() const { return temp.path() + "/davozavev/outbox"; }
  std::unique_ptr<TOutbox> Open() {
    auto outbox = TOutbox::OpenAt(temp.path(), true, nullptr);
    EXPECT_NE(outbox, nullptr);
    return outbox;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outboxDir())) {
      const std::string name = e.path().filename().string();
      if (name != ".lock") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Items() const {
    std::vector<std::string> names;
    for (const std::string& n : Files())
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".item") == 0) names.push_back(n);
    return names;
  }
  // Keeps a report with the given first attempt time and text.
  void Keep(TOutbox& outbox, int64_t firstMs, const std::u16string& text) {
    ASSERT_TRUE(outbox.Keep(firstMs, LinesOf(text), Result(TMailSendOutcome::MayPass)));
  }
  TOutboxItem ReadItem(const std::string& name) const {
    std::ifstream in(outboxDir() + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    TOutboxItem item;
    EXPECT_TRUE(ParseOutboxItem(s.str(), item)) << name;
    return item;
  }
};

// Refused for a while, then accepted: delivered once, with its first date and its text, and
// its history recorded on the way.
TEST_F(OutboxFixture, ARefusedReportGoesOutOnceWhenTheServerIsBack) {
  auto outbox = Open();
  const int64_t first = UnixTimeMs() - 3600 * 1000;
  Keep(*outbox, first, u"報告\r\n.dot\r\n\r\nend");
  ASSERT_EQ(Items().size(), 1u);
  const std::string name = Items()[0];
  EXPECT_EQ(ReadItem(name).Attempts, 1);

  FakeServer server;
  server.script = {TMailSendOutcome::MayPass};
  outbox->SendAll(server.Proc());
  ASSERT_EQ(Items(), std::vector<std::string>{name});
  const TOutboxItem after = ReadItem(name);
  EXPECT_EQ(after.Attempts, 2);
  EXPECT_GE(after.LastAttemptMs, first);
  EXPECT_EQ(after.LastFailure, u"421 busy  ");
  EXPECT_EQ(after.ReportText, u"報告\n.dot\n\nend\n");

  outbox->SendAll(server.Proc());
  outbox->SendAll(server.Proc());
  EXPECT_EQ(server.attempts, 2);
  ASSERT_EQ(server.accepted.size(), 1u);
  EXPECT_EQ(server.accepted[0], u"報告\r\n.dot\r\n\r\nend\r\n");
  // Equal to the last bits but for rounding: on 32-bit x86 the x87 unit keeps one of the two in
  // extended precision.
  EXPECT_DOUBLE_EQ(server.dates[0], OutboxDate(first));
  EXPECT_TRUE(Files().empty());
}

// The same through the real submission: a server that refuses for a while (451 to MAIL), then
// one that accepts. One mail arrives, with the first attempt's Date and the report's lines.
TEST_F(OutboxFixture, ThroughARealServerTheMailIsTheFirstAttemptsMail) {
  auto outbox = Open();
  const int64_t first = UnixTimeMs() - 2 * 3600 * 1000;
  Keep(*outbox, first, u"報告\r\n.dot\r\n\r\nend");
  std::vector<std::string> messages;
  for (const bool refuse : {true, false}) {
    ScriptedServer script;
    script.WaitMs(3000);
    if (refuse) script.On("MAIL", Reply("451 4.3.0 try later"));
    TlsTestServer::Options options;
    options.session = [&script](TestChannel& channel) { script.RunDialogue(channel); };
    TlsTestServer tls(options);
    outbox->SendAll([&](TDateTime date, const std::u16string& msgId, TStrings& lines) {
      return MailSendReportTo(u"127.0.0.1", tls.Port(), u"RoZivedu3", BuildConfig::Account,
                              BuildConfig::SupportAddress, u"RoZivedu3バグ報告", date, msgId,
                              lines);
    });
    EXPECT_TRUE(tls.WaitDone(15000));
    for (const std::string& m : script.Messages()) messages.push_back(m);
    EXPECT_EQ(Items().size(), refuse ? 1u : 0u);
  }
  ASSERT_EQ(messages.size(), 1u);
  const std::string date =
      "\r\nDate: " + Utf16ToUtf8(LocalDateTimeToGMT(OutboxDate(first))) + "\r\n";
  EXPECT_NE(messages[0].find(date), std::string::npos) << messages[0];
  // "報告\r\n.dot\r\n\r\nend\r\n" in UTF-8, base64.
  EXPECT_NE(messages[0].find("\r\n\r\n5aCx5ZGKDQouZG90DQoNCmVuZA0K\r\n"), std::string::npos)
      << messages[0];
}

// A server with a small limit gets a cut of a kept report. An attempt that fails leaves the
// item whole, for a later one that may meet a larger limit; once a cut is accepted, the item
// is done.
TEST_F(OutboxFixture, ACutAttemptLeavesTheItemWholeUntilOneIsAccepted) {
  auto outbox = Open();
  std::u16string report;
  for (int i = 0; report.size() < 60000; ++i) report += u"行 " + IntToStr(i) + u" of the report\n";
  Keep(*outbox, UnixTimeMs() - 1000, report);
  ASSERT_EQ(Items().size(), 1u);
  const std::string name = Items()[0];
  const std::u16string kept = ReadItem(name).ReportText;
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    ScriptedServer script;
    script.WaitMs(3000);
    script.On("EHLO", Reply({"250-scripted.test", "250-AUTH LOGIN", "250 SIZE 30000"}));
    if (refuse) script.On("DATA-END", Reply("451 4.3.0 try later"));
    TlsTestServer::Options options;
    options.session = [&script](TestChannel& channel) { script.RunDialogue(channel); };
    TlsTestServer tls(options);
    outbox->SendAll([&](TDateTime date, const std::u16string& msgId, TStrings& lines) {
      return MailSendReportTo(u"127.0.0.1", tls.Port(), u"RoZivedu3", BuildConfig::Account,
                              BuildConfig::SupportAddress, u"RoZivedu3バグ報告", date, msgId,
                              lines);
    });
    EXPECT_TRUE(tls.WaitDone(15000));
    ASSERT_EQ(script.Messages().size(), 1u);
    EXPECT_LE(script.Messages()[0].size(), 30000u);
    if (refuse) {
      ASSERT_EQ(Items(), std::vector<std::string>{name});
      const TOutboxItem item = ReadItem(name);
      EXPECT_EQ(item.Attempts, 2);
      EXPECT_TRUE(item.ReportText == kept);
    } else {
      EXPECT_TRUE(Items().empty());
    }
  }
}

// One report the server refuses must not hold back the others, also when the server closes
// right after its refusal (as Exim's "drop" does): through the real submission, the first
// connection refuses the first report and closes, every later one accepts.
TEST_F(OutboxFixture, ARefusedReportDoesNotHoldBackTheOthers) {
  const struct {
    const char* name;
    std::string step;
    ServerAction refusal;
    bool firstKept;
  } cases[] = {
      {"final 554, closed", "DATA-END", Reply("554 5.7.1 rejected").ThenClose(), false},
      {"RCPT 451, closed", "RCPT", Reply("451 4.7.1 greylisted").ThenClose(), true},
      {"RCPT 452", "RCPT", Reply("452 4.2.2 over quota"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outbox = Open();
    for (const std::string& n : Files()) fs::remove(outboxDir() + "/" + n);
    const int64_t now = UnixTimeMs();
    Keep(*outbox, now - 3000, u"refused");
    Keep(*outbox, now - 2000, u"second");
    Keep(*outbox, now - 1000, u"third");
    const std::string first = Items()[0];
    ScriptedServer refusing, accepting;
    refusing.WaitMs(3000);
    accepting.WaitMs(3000);
    refusing.On(c.step, c.refusal);
    std::atomic<int> sessions{0};
    TlsTestServer::Options options;
    options.session = [&](TestChannel& channel) {
      (sessions++ == 0 ? refusing : accepting).RunDialogue(channel);
    };
    TlsTestServer tls(options);
    outbox->SendAll([&](TDateTime date, const std::u16string& msgId, TStrings& lines) {
      return MailSendReportTo(u"127.0.0.1", tls.Port(), u"RoZivedu3", BuildConfig::Account,
                              BuildConfig::SupportAddress, u"RoZivedu3バグ報告", date, msgId,
                              lines);
    });
    EXPECT_EQ(accepting.Messages().size(), 2u);
    EXPECT_EQ(Items(), c.firstKept ? std::vector<std::string>{first} : std::vector<std::string>{});
  }
}

// A server whose refusal repeats the password (in clear, in the base64 form the login sends,
// split over lines, with invisible characters mixed in): nothing of it reaches the item, neither
// when the report is kept nor when a retry records its attempt.
TEST_F(OutboxFixture, NoPieceOfThePasswordIsKept) {
  const std::string password = Utf16ToUtf8(BuildConfig::Password);
  const std::string base64 = Utf16ToUtf8(TIdEncoderMIME().Encode(BuildConfig::Password));
  const std::string half = password.substr(0, password.size() / 2);
  const std::string echo = "454 4.7.0 not now for " + password + " (" + base64 + ")";
  const std::vector<std::string> split = {"454-4.7.0 " + half,
                                          "454 4.7.0 " + password.substr(half.size())};
  auto outbox = Open();
  for (const std::vector<std::string>& reply : {std::vector<std::string>{echo}, split}) {
    ScriptedServer script;
    script.WaitMs(3000);
    script.On("AUTH-PASS", Reply(reply));
    TlsTestServer::Options options;
    options.session = [&script](TestChannel& channel) { script.RunDialogue(channel); };
    TlsTestServer tls(options);
    const auto send = [&](TDateTime date, const std::u16string& msgId, TStrings& lines) {
      return MailSendReportTo(u"127.0.0.1", tls.Port(), u"RoZivedu3", BuildConfig::Account,
                              BuildConfig::SupportAddress, u"RoZivedu3バグ報告", date, msgId,
                              lines);
    };
    TStrings lines = LinesOf(u"report");
    const TMailSendResult first = send(0, {}, lines);
    ASSERT_EQ(first.Outcome, TMailSendOutcome::MayPass);
    if (Items().empty()) {
      ASSERT_TRUE(outbox->Keep(UnixTimeMs(), lines, first));
    }
    outbox->SendAll(send);
    ASSERT_EQ(Items().size(), 1u);
    const std::string bytes = ReadFile(outboxDir() + "/" + Items()[0]);
    EXPECT_NE(bytes.find("<redacted>"), std::string::npos) << bytes;
    for (const std::string& secret : {password, base64})
      for (size_t i = 0; i + 4 <= secret.size(); ++i)
        EXPECT_EQ(bytes.find(secret.substr(i, 4)), std::string::npos) << bytes;
  }
}

// A report whose end the server did not answer in time may have been delivered: the item and
// the transcript say so, since a retry may deliver it a second time.
TEST_F(OutboxFixture, AReportThatMayHaveBeenDeliveredIsSaidToBe) {
  const std::string tracePath = temp.path() + "/trace.log";
  const auto trace = TIdTraceFile::Open(Utf8ToUtf16(tracePath));
  auto outbox = TOutbox::OpenAt(temp.path(), true, trace.get());
  ASSERT_NE(outbox, nullptr);
  TMailSendResult unanswered;
  unanswered.Outcome = TMailSendOutcome::MayPass;
  unanswered.FailureClass = u"EIdSMTPDataEndTimeout";
  unanswered.Failure = u"no reply";
  unanswered.MayHaveBeenDelivered = true;
  ASSERT_TRUE(outbox->Keep(UnixTimeMs(), LinesOf(u"r"), unanswered));
  outbox->SendAll([&](TDateTime, const std::u16string&, TStrings&) { return unanswered; });
  const std::string said = "no reply (the server may have accepted it already";
  EXPECT_NE(Utf16ToUtf8(ReadItem(Items()[0]).LastFailure).find(said), std::string::npos);
  const std::string text = ReadFile(tracePath);
  EXPECT_NE(text.find("outbox: kept " + Items()[0] + " ("), std::string::npos);
  for (const char* event : {" bytes), the submission may succeed later: ", " after attempt 2: "})
    EXPECT_NE(text.find(event + ("EIdSMTPDataEndTimeout: " + said)), std::string::npos) << text;
}

TEST_F(OutboxFixture, APermanentRefusalDropsTheItem) {
  auto outbox = Open();
  Keep(*outbox, UnixTimeMs() - 2000, u"a");
  Keep(*outbox, UnixTimeMs() - 1000, u"b");
  FakeServer server;
  server.script = {TMailSendOutcome::Permanent};
  outbox->SendAll(server.Proc());
  // The first is dropped, and a refusal of one mail does not stop the others.
  EXPECT_EQ(server.attempts, 2);
  EXPECT_EQ(server.accepted, std::vector<std::u16string>{u"b\r\n"});
  EXPECT_TRUE(Files().empty());
}

TEST_F(OutboxFixture, AFailureThatMayPassStopsTheRound) {
  auto outbox = Open();
  const int64_t now = UnixTimeMs();
  for (int i = 0; i < 3; ++i) Keep(*outbox, now - 3000 + i, u"r" + IntToStr(i));
  FakeServer server;
  server.script = {TMailSendOutcome::Accepted, TMailSendOutcome::MayPass};
  outbox->SendAll(server.Proc());
  EXPECT_EQ(server.attempts, 2);
  EXPECT_EQ(server.accepted, std::vector<std::u16string>{u"r0\r\n"});
  EXPECT_EQ(Items().size(), 2u);
}

// Count, age and size: the oldest go first, and only as many as the bound needs.
TEST_F(OutboxFixture, TheBoundsDropTheOldest) {
  auto outbox = Open();
  const int64_t now = UnixTimeMs();
  // Count: one more than the bound.
  for (int i = 0; i <= kOutboxMaxItems; ++i) Keep(*outbox, now - 100000 + i, u"n" + IntToStr(i));
  // Age: one past the bound and tried often enough past it.
  std::ofstream(
      outboxDir() + "/00" + std::to_string(now - kOutboxMaxAgeMs - 2 * kDayMs) + "-9-00000000.item",
      std::ios::binary)
      << SerializeOutboxItem({now - kOutboxMaxAgeMs - 2 * kDayMs, kOutboxAgeAttempts, now - kDayMs,
                              u"c", u"m", u"old\n", u""});
  FakeServer refuse;
  refuse.script = {TMailSendOutcome::MayPass};
  outbox->SendAll(refuse.Proc());
  std::vector<std::string> items = Items();
  ASSERT_EQ(items.size(), static_cast<size_t>(kOutboxMaxItems));
  EXPECT_EQ(ReadItem(items.front()).ReportText, u"n1\n");

  // Size: two large items (sparse, so the test writes little) pass the byte bound together.
  for (const std::string& n : items) fs::remove(outboxDir() + "/" + n);
  Keep(*outbox, now - 3000, u"big1");
  Keep(*outbox, now - 2000, u"big2");
  Keep(*outbox, now - 1000, u"small");
  items = Items();
  ASSERT_EQ(items.size(), 3u);
  for (int i = 0; i < 2; ++i)
    fs::resize_file(outboxDir() + "/" + items[static_cast<size_t>(i)], kOutboxMaxBytes / 2 + 1);
  FakeServer refuseAgain;
  refuseAgain.script = {TMailSendOutcome::MayPass};
  outbox->SendAll(refuseAgain.Proc());
  // The second, cut off from its announced length by the resizing, is set aside.
  EXPECT_EQ(Files(), (std::vector<std::string>{items[1] + ".set-aside", items[2]}));
}

// The bounds hold when reports are only ever kept (no timer, every run offline): keeping
// brings the outbox back within them, the oldest first. An item leaves room below the byte
// bound for the record of its later attempts.
TEST_F(OutboxFixture, KeepingAloneHoldsTheBounds) {
  auto outbox = Open();
  const int64_t now = UnixTimeMs();
  for (int i = 0; i < kOutboxMaxItems + 5; ++i) Keep(*outbox, now - 100000 + i, u"n" + IntToStr(i));
  std::vector<std::string> items = Items();
  ASSERT_EQ(items.size(), static_cast<size_t>(kOutboxMaxItems));
  EXPECT_EQ(ReadItem(items.front()).ReportText, u"n5\n");

  // Two large ones (made large sparsely, so that the test writes little), then a small one: the
  // oldest large one goes.
  for (const std::string& n : items) fs::remove(outboxDir() + "/" + n);
  Keep(*outbox, now - 3000, u"big1");
  Keep(*outbox, now - 2000, u"big2");
  items = Items();
  for (const std::string& n : items) fs::resize_file(outboxDir() + "/" + n, kOutboxMaxBytes / 2);
  Keep(*outbox, now - 1000, u"small");
  ASSERT_EQ(Items().size(), 2u);
  EXPECT_EQ(Items()[0], items[1]);

  // Just below the byte bound, with no room left for an attempt's record: not kept.
  for (const std::string& n : Files()) fs::remove(outboxDir() + "/" + n);
  const std::string header = SerializeOutboxItem({now, 1, now, u"c", u"m", u"", u""});
  const size_t lineChars = static_cast<size_t>(kOutboxMaxBytes - 100) / 2 - header.size();
  EXPECT_FALSE(outbox->Keep(now, LinesOf(std::u16string(lineChars, u'x')),
                            Result(TMailSendOutcome::MayPass)));
  EXPECT_TRUE(Items().empty());
}

// A report kept while the clock was 40 days behind looks older than the age bound to the next
// run: it is still tried, and dropped for its age only once several later runs have tried it.
TEST_F(OutboxFixture, AReportKeptOnAClockBehindIsNotDroppedUnsent) {
  auto outbox = Open();
  const int64_t behind = UnixTimeMs() - 40 * kDayMs;
  Keep(*outbox, behind, u"kept offline");
  FakeServer delivering;
  outbox->SendAll(delivering.Proc());
  EXPECT_EQ(delivering.accepted, std::vector<std::u16string>{u"kept offline\r\n"});

  Keep(*outbox, behind, u"never accepted");
  FakeServer refusing;
  for (int run = 1; run < kOutboxAgeAttempts; ++run) {
    refusing.script = {TMailSendOutcome::MayPass};
    outbox->SendAll(refusing.Proc());
    EXPECT_EQ(refusing.attempts, run);
    ASSERT_EQ(Items().size(), 1u);
  }
  // Tried by enough runs, each past the bound: now it goes.
  outbox->SendAll(refusing.Proc());
  EXPECT_EQ(refusing.attempts, kOutboxAgeAttempts - 1);
  EXPECT_TRUE(Items().empty());
}

// A lock that cannot be taken at all (here something else in its place) is not another run
// sending: the transcript says what it is, keeping still holds the bounds, and nothing is sent
// without the lock.
TEST_F(OutboxFixture, ALockThatCannotBeTakenIsSaidAsSuch) {
  const std::string tracePath = temp.path() + "/trace.log";
  const auto trace = TIdTraceFile::Open(Utf8ToUtf16(tracePath));
  auto outbox = TOutbox::OpenAt(temp.path(), true, trace.get());
  ASSERT_NE(outbox, nullptr);
  fs::create_directory(outboxDir() + "/.lock");
  const int64_t now = UnixTimeMs();
  for (int i = 0; i <= kOutboxMaxItems; ++i) Keep(*outbox, now - 100000 + i, u"n" + IntToStr(i));
  EXPECT_EQ(Items().size(), static_cast<size_t>(kOutboxMaxItems));
  FakeServer server;
  outbox->SendAll(server.Proc());
  EXPECT_EQ(server.attempts, 0);
  const std::string text = ReadFile(tracePath);
  EXPECT_NE(text.find("outbox: the lock .lock cannot be taken: "), std::string::npos) << text;
  EXPECT_NE(text.find("; the kept reports are not sent"), std::string::npos) << text;
  EXPECT_EQ(text.find("another run is sending"), std::string::npos) << text;
}

// Two runs at once (each with its own descriptor, as two processes would have): every kept
// report goes out exactly once.
TEST_F(OutboxFixture, TwoRunsAtOnceSendEachReportOnce) {
  {
    auto outbox = Open();
    const int64_t now = UnixTimeMs();
    for (int i = 0; i < 3; ++i) Keep(*outbox, now - 3000 + i, u"q" + IntToStr(i));
  }
  FakeServer server;
  server.delayMs = 150;
  std::thread a([&] { Open()->SendAll(server.Proc()); });
  std::thread b([&] { Open()->SendAll(server.Proc()); });
  a.join();
  b.join();
  std::multiset<std::u16string> got(server.accepted.begin(), server.accepted.end());
  EXPECT_EQ(got, (std::multiset<std::u16string>{u"q0\r\n", u"q1\r\n", u"q2\r\n"}));
  EXPECT_TRUE(Items().empty());
}

// A report kept by a run that found the outbox busy is sent by the busy one before it ends.
TEST_F(OutboxFixture, AReportKeptWhileAnotherRunSendsIsNotLeftBehind) {
  auto outbox = Open();
  Keep(*outbox, UnixTimeMs() - 1000, u"first");
  FakeServer server;
  std::atomic<bool> keptMeanwhile{false};
  const TOutboxSendProc inner = server.Proc();
  outbox->SendAll([&](TDateTime date, const std::u16string& msgId, TStrings& lines) {
    if (!keptMeanwhile.exchange(true)) {
      auto other = Open();
      Keep(*other, UnixTimeMs(), u"second");
      other->SendAll(server.Proc());  // finds the lock held: leaves it
    }
    return inner(date, msgId, lines);
  });
  EXPECT_EQ(server.accepted, (std::vector<std::u16string>{u"first\r\n", u"second\r\n"}));
  EXPECT_TRUE(Items().empty());
}

// A run killed while it sends (the lock dies with it) leaves the item for the next run, which
// sends it; a run killed while it writes an item leaves a temporary file that is cleared once
// it is old and never sent.
TEST_F(OutboxFixture, ARunKilledMidwayLeavesNothingStuck) {
  auto outbox = Open();
  Keep(*outbox, UnixTimeMs() - 1000, u"mid-send");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto mine = TOutbox::OpenAt(temp.path(), false, nullptr);
    mine->SendAll([](TDateTime, const std::u16string&, TStrings&) -> TMailSendResult {
      kill(getpid(), SIGKILL);
      _exit(3);
    });
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Half an item, as a writer killed before its rename leaves it: one stale, one fresh.
  const std::string stale = outboxDir() + "/.tmp-000000000000001-1-00000000.item";
  const std::string fresh = outboxDir() + "/.tmp-000000000000002-2-00000000.item";
  for (const std::string& p : {stale, fresh}) std::ofstream(p) << "DaVozavev-outbox 1\nfirst";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(stale, old);

  FakeServer server;
  outbox->SendAll(server.Proc());
  EXPECT_EQ(server.accepted, std::vector<std::u16string>{u"mid-send\r\n"});
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh)) << "a writer may still be at it";
}

// Every attempt at a kept report carries the Message-ID of its first one, so that a duplicate
// delivery is recognisable; an item kept before reports had one gets one at its first retry and
// keeps that.
TEST_F(OutboxFixture, EveryAttemptCarriesTheFirstAttemptsMessageId) {
  auto outbox = Open();
  const std::u16string id = u"<0123456789abcdef0123456789abcdef@rozivedu3.example>";
  TMailSendResult kept = Result(TMailSendOutcome::MayPass);
  kept.MessageId = id;
  const int64_t now = UnixTimeMs();
  ASSERT_TRUE(outbox->Keep(now - 2000, LinesOf(u"new"), kept));
  ASSERT_EQ(Items().size(), 1u);
  EXPECT_EQ(ReadItem(Items()[0]).MessageId, id);
  const std::string earlier = "00" + std::to_string(now - 1000) + "-9-00000000.item";
  std::ofstream(outboxDir() + "/" + earlier, std::ios::binary)
      << "DaVozavev-outbox 1\nfirst-attempt " + std::to_string(now - 1000) +
             "\nattempts 1\nlast-attempt 1\nlast-class c\nlast-failure m\nreport-bytes 8\n\n"
             "o\0l\0d\0\n\0"s;

  FakeServer server;
  // Each fails once and is then delivered.
  server.script = {TMailSendOutcome::MayPass, TMailSendOutcome::Accepted, TMailSendOutcome::MayPass,
                   TMailSendOutcome::Accepted};
  outbox->SendAll(server.Proc());  // the first one fails: the run ends there
  outbox->SendAll(server.Proc());  // delivered; the earlier-format one fails
  ASSERT_EQ(Items(), std::vector<std::string>{earlier});
  EXPECT_EQ(ReadItem(earlier).MessageId, server.freshId);
  outbox->SendAll(server.Proc());
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(server.ids, (std::vector<std::u16string>{id, id, u"", server.freshId}));
  EXPECT_EQ(server.accepted, (std::vector<std::u16string>{u"new\r\n", u"old\r\n"}));
}

// Damaged items are set aside, once, and the good ones still go out. An item of a newer
// format (kept by a newer program, before this one was put back) is left as it is.
TEST_F(OutboxFixture, AnUnreadableItemIsSetAsideAndTheOthersGo) {
  auto outbox = Open();
  const int64_t now = UnixTimeMs();
  Keep(*outbox, now - 4000, u"good1");
  Keep(*outbox, now - 1000, u"good2");
  const std::string cut = "00" + std::to_string(now - 3000) + "-9-00000000.item";
  const std::string junk = "00" + std::to_string(now - 2000) + "-9-00000000.item";
  const std::string newer = "00" + std::to_string(now - 1500) + "-9-00000000.item";
  const std::string newerBytes = "DaVozavev-outbox 3\nfirst-attempt 1\nsomething new 1\n";
  std::ofstream(outboxDir() + "/" + newer, std::ios::binary) << newerBytes;
  const std::string whole = SerializeOutboxItem({now - 3000, 1, now, u"c", u"m", u"lost\n", u""});
  std::ofstream(outboxDir() + "/" + cut, std::ios::binary) << whole.substr(0, whole.size() - 3);
  std::ofstream(outboxDir() + "/" + junk, std::ios::binary) << "\x7f"
                                                               "ELF garbage";

  FakeServer server;
  outbox->SendAll(server.Proc());
  outbox->SendAll(server.Proc());
  EXPECT_EQ(server.accepted, (std::vector<std::u16string>{u"good1\r\n", u"good2\r\n"}));
  EXPECT_EQ(Files(), (std::vector<std::string>{cut + ".set-aside", junk + ".set-aside", newer}));
  EXPECT_EQ(ReadFile(outboxDir() + "/" + newer), newerBytes);
}

// The outbox is ours alone: a link or another user's directory in its place is not used, and
// what the program makes is closed to others.
TEST_F(OutboxFixture, OnlyAPrivateDirectoryIsUsed) {
  {
    auto outbox = Open();
    Keep(*outbox, UnixTimeMs(), u"x");
  }
  EXPECT_EQ(fs::status(temp.path() + "/davozavev").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(outboxDir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(outboxDir() + "/" + Items()[0]).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  TempDir elsewhere;
  for (const char* kind : {"link", "foreign", "link above"}) {
    SCOPED_TRACE(kind);
    TempDir state;
    fs::create_directories(state.path() + "/davozavev");
    const std::string target = state.path() + "/davozavev/outbox";
    if (std::string(kind) == "link") {
      fs::create_directory_symlink(elsewhere.path(), target);
    } else if (std::string(kind) == "foreign") {
      fs::create_directory(target);
      if (geteuid() != 0) GTEST_SKIP() << "another owner needs root";
      ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    } else {
      fs::remove(state.path() + "/davozavev");
      fs::create_directory_symlink(elsewhere.path(), state.path() + "/davozavev");
    }
    EXPECT_EQ(TOutbox::OpenAt(state.path(), true, nullptr), nullptr);
    EXPECT_EQ(TOutbox::OpenAt(state.path(), false, nullptr), nullptr);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

TEST_F(OutboxFixture, ADirectoryOfOursOpenToOthersIsClosed) {
  fs::create_directories(outboxDir());
  fs::permissions(outboxDir(), fs::perms::all);
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(fs::status(outboxDir()).permissions(), fs::perms::owner_all);
}

TEST_F(OutboxFixture, NoOutboxWhereNoneCanBeMade) {
  // A file where the state directory should be (as good as a read-only disk here).
  const std::string file = temp.Write("state", "x");
  EXPECT_EQ(TOutbox::OpenAt(file, true, nullptr), nullptr);
  EXPECT_EQ(TOutbox::OpenAt("relative/dir", true, nullptr), nullptr);
  // Without create, a missing outbox is nothing to send, and nothing is made.
  EXPECT_EQ(TOutbox::OpenAt(temp.path(), false, nullptr), nullptr);
  EXPECT_FALSE(fs::exists(temp.path() + "/davozavev"));
}

TEST_F(OutboxFixture, EveryEventIsTraced) {
  const std::string tracePath = temp.path() + "/trace.log";
  {
    const auto trace = TIdTraceFile::Open(Utf8ToUtf16(tracePath));
    auto outbox = TOutbox::OpenAt(temp.path(), true, trace.get());
    ASSERT_NE(outbox, nullptr);
    Keep(*outbox, UnixTimeMs() - 2000, u"a");
    Keep(*outbox, UnixTimeMs() - 1000, u"b");
    std::ofstream(outboxDir() + "/" + std::to_string(UnixTimeMs() + 1000000) + "00-1-00000000.item")
        << "junk";
    FakeServer server;
    server.script = {TMailSendOutcome::Permanent, TMailSendOutcome::MayPass};
    outbox->SendAll(server.Proc());
    outbox->SendAll(server.Proc());
  }
  std::ifstream in(tracePath);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  for (const char* event :
       {"outbox: kept ", "the submission may succeed later: EIdSMTPReplyError: 421 busy\n",
        "outbox: retrying ", "outbox: dropped ", ": refused for good: EIdSMTPReplyError: 550 no\n",
        " after attempt 2: EIdSMTPReplyError: 421 busy;", "outbox: delivered ",
        "outbox: set aside ", ": not a whole outbox item"})
    EXPECT_NE(text.find(event), std::string::npos) << event << "\n" << text;
}

std::vector<std::string> OutboxFiles(const std::string& state) {
  std::vector<std::string> names;
  const std::string dir = state + "/davozavev/outbox";
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The timer's entry is exactly one argument; with the token first, every second argument is a
// report path, however it looks.
TEST(OutboxProcessTest, TheTimerEntryIsOneExactArgument) {
  TempDir dir;
  const std::string trace = dir.path() + "/trace.log";
  const std::vector<std::string> env = {"DISPLAY", "WAYLAND_DISPLAY", "LC_ALL=C",
                                        "XDG_STATE_HOME=" + dir.path() + "/state",
                                        "DAVOZAVEV_TRACE=" + trace};
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--send-outbox"}, "started to send the kept reports"},
      {{"--send-outbox", "x"}, "started without the report token: nothing to do"},
      {{"iqoeibzha1596", "--send-outbox"}, "no report file at \"--send-outbox\": nothing to do"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(trace);
    std::vector<std::string> argv = {BuildPaths::kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunProcess(argv, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_NE(ReadFile(trace).find(c.line), std::string::npos) << ReadFile(trace);
    // Nothing kept, so nothing made.
    EXPECT_FALSE(fs::exists(dir.path() + "/state"));
  }
}

// No network at all (the tests' resolver knows no name): the report is kept, the run ends quietly
// with exit code 0; the timer's entry then finds the server still away and records the attempt.
TEST(OutboxProcessTest, WithoutNetworkTheReportIsKept) {
  if (std::getenv("DAVOZAVEV_LOCAL_RESOLVER") == nullptr)
    GTEST_SKIP() << "needs the private network of scripts/test.sh";
  TempDir dir;
  const std::string report = dir.Write("r.txt", "報告\r\nline 2\r\n");
  const std::string state = dir.path() + "/state";
  const std::vector<std::string> env = {"DISPLAY", "WAYLAND_DISPLAY", "LC_ALL=C",
                                        "XDG_STATE_HOME=" + state,
                                        "DAVOZAVEV_TRACE=" + dir.path() + "/trace.log"};
  const int64_t before = UnixTimeMs();
  ProcessResult r = RunProcess({BuildPaths::kProgram, "iqoeibzha1596", report}, env, 40000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out + r.err, "");
  // The 1 s wait, then a name that does not resolve: well inside the usual bounds.
  EXPECT_LT(r.elapsedMs, 25000);
  std::vector<std::string> files = OutboxFiles(state);
  ASSERT_EQ(files.size(), 2u) << ReadFile(dir.path() + "/trace.log");  // the lock and the item
  std::string bytes = ReadFile(files[1]);
  TOutboxItem item;
  ASSERT_TRUE(ParseOutboxItem(bytes, item));
  EXPECT_EQ(item.ReportText, u"報告\nline 2\n");
  EXPECT_EQ(item.Attempts, 1);
  EXPECT_GE(item.FirstAttemptMs, before);
  EXPECT_EQ(bytes.find(Utf16ToUtf8(BuildConfig::Password)), std::string::npos);

  r = RunProcess({BuildPaths::kProgram, "--send-outbox"}, env, 40000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out + r.err, "");
  files = OutboxFiles(state);
  ASSERT_EQ(files.size(), 2u);  // the lock and the item
  ASSERT_TRUE(ParseOutboxItem(ReadFile(files[1]), item));
  EXPECT_EQ(item.Attempts, 2);
  EXPECT_FALSE(item.LastFailure.empty());
}

}  // namespace
