// SPDX-License-Identifier: MIT
// Keeping and sending again the reports that could not be delivered.
#include "report/Outbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/LineList.h"
#include "base/SysUtils.h"
#include "platform/PrivateDir.h"
#include "platform/System.h"
#include "report/OutboxItem.h"
#include "smtp/IdTraceFile.h"

namespace {

constexpr char kItemSuffix[] = ".item";
constexpr char kSetAsideSuffix[] = ".set-aside";
constexpr char kTempPrefix[] = ".tmp-";
constexpr char kLockName[] = ".lock";
// Item names start with the first attempt's Unix time in ms, this many digits, so that their
// order is the order of the reports.
constexpr size_t kTimeDigits = 15;
// Rounds of sending in one run: one, plus one for each report kept meanwhile by a run that
// found the outbox busy. Bounded all the same.
constexpr int kMaxRounds = kOutboxMaxItems;

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
}

// The first attempt's time from an item's (or a set-aside item's) name; -1 for other names.
int64_t NameTimeMs(const std::string& name) {
  if (name.size() <= kTimeDigits || name[kTimeDigits] != '-') return -1;
  int64_t value = 0;
  for (size_t i = 0; i < kTimeDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    value = value * 10 + (name[i] - '0');
  }
  return value;
}

// Said of a report whose end the server did not answer in time, in the transcript and in the
// item: a later attempt may deliver it a second time.
constexpr char16_t kMayHaveBeenDelivered[] =
    u" (the server may have accepted it already: a copy has the same Message-ID)";

std::string NewItemName(int64_t firstAttemptMs) {
  uint32_t random = 0;
  static uint32_t counter = 0;
  if (!RandomBytes(&random, sizeof random)) random = ++counter;
  char name[80];
  std::snprintf(name, sizeof name, "%015lld-%lld-%08x%s", static_cast<long long>(firstAttemptMs),
                static_cast<long long>(CurrentProcessId()), random, kItemSuffix);
  return name;
}

// Past the age bound on evidence more than one clock reading gives: tried often enough, the
// last attempt (by a later run) already past the bound, and this run's clock not behind it.
bool PastAge(const TOutboxItem& item, int64_t now) {
  return item.Attempts >= kOutboxAgeAttempts && now >= item.LastAttemptMs &&
         item.LastAttemptMs - item.FirstAttemptMs > kOutboxMaxAgeMs &&
         now - item.FirstAttemptMs > kOutboxMaxAgeMs;
}

std::u16string Name16(const std::string& name) { return Utf8ToUtf16(name); }

std::u16string ErrorText(int error) { return SysErrorMessage(error); }

// "class: message" on one line of the transcript, the message's lines joined with " / ".
std::u16string FailureText(const TMailSendResult& r) {
  std::u16string text = r.FailureClass + u": ";
  for (const char16_t c : TrimRight(r.Failure))
    if (c != u'\r') text += c == u'\n' ? std::u16string(u" / ") : std::u16string(1, c);
  if (r.MayHaveBeenDelivered) text += kMayHaveBeenDelivered;
  return text;
}

}  // namespace

TDateTime OutboxDate(int64_t unixMs) {
  constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 in days since 1899-12-30
  constexpr double kMsPerDay = 86400000.0;
  return kUnixEpochDays +
         (static_cast<double>(unixMs) + LocalUtcOffsetSeconds() * 1000.0) / kMsPerDay;
}

TOutbox::TOutbox(std::unique_ptr<TPrivateDir> dir, TIdTraceFile* trace)
    : FDir(std::move(dir)), FTrace(trace) {}

TOutbox::~TOutbox() = default;

std::unique_ptr<TOutbox> TOutbox::OpenAt(const std::string& stateDir, bool create,
                                         TIdTraceFile* trace) {
  int error = 0;
  std::unique_ptr<TPrivateDir> dir =
      TPrivateDir::Open(stateDir, {"davozavev", "outbox"}, create, error);
  if (!dir) {
    // No outbox yet is the normal state when nothing was ever kept.
    if (trace && (create || error != ENOENT))
      trace->WriteLine(u"outbox: no private outbox in \"" + Utf8ToUtf16(stateDir) +
                       u"/davozavev/outbox\": " + ErrorText(error));
    return nullptr;
  }
  return std::unique_ptr<TOutbox>(new TOutbox(std::move(dir), trace));
}

std::unique_ptr<TOutbox> TOutbox::OpenForUser(bool create, TIdTraceFile* trace) {
  const std::u16string state = GetEnvironmentVariable(u"XDG_STATE_HOME");
  if (!state.empty() && state[0] == u'/') return OpenAt(Utf16ToUtf8(state), create, trace);
  const std::u16string home = GetEnvironmentVariable(u"HOME");
  if (home.empty() || home[0] != u'/') {
    if (trace && create) trace->WriteLine(u"outbox: no home directory: the report is not kept");
    return nullptr;
  }
  return OpenAt(Utf16ToUtf8(home) + "/.local/state", create, trace);
}

void TOutbox::Note(const std::u16string& text) const {
  if (FTrace) FTrace->WriteLine(u"outbox: " + text);
}

bool TOutbox::Keep(int64_t firstAttemptMs, const TStrings& lines, const TMailSendResult& why,
                   std::string* keptName) {
  TOutboxItem item;
  item.FirstAttemptMs = firstAttemptMs;
  item.MessageId = why.MessageId;
  item.Attempts = 1;
  item.LastAttemptMs = firstAttemptMs;
  item.LastFailureClass = why.FailureClass;
  item.LastFailure = why.Failure + (why.MayHaveBeenDelivered ? kMayHaveBeenDelivered : u"");
  item.ReportText = lines.LinesHoldBreaks() ? lines.GetTextStr() : std::u16string(lines.HeldText());
  if (lines.LinesHoldBreaks()) {
    // Not a loaded report; normalised to whole lines as the body would split them.
    TStrings split;
    split.SetText(item.ReportText);
    item.ReportText = split.HeldText();
  }
  const std::string bytes = SerializeOutboxItem(item);
  if (static_cast<int64_t>(bytes.size()) > kOutboxMaxBytes - kOutboxItemRecordRoom) {
    Note(u"report not kept: " + IntToStr(static_cast<int64_t>(bytes.size())) +
         u" bytes, more than the outbox holds");
    return false;
  }
  const std::string name = NewItemName(firstAttemptMs);
  int error = 0;
  if (!FDir->WriteDurably(name, kTempPrefix, bytes, error)) {
    Note(u"report not kept: " + ErrorText(error));
    return false;
  }
  Note(u"kept " + Name16(name) + u" (" + IntToStr(static_cast<int64_t>(bytes.size())) +
       u" bytes), the submission may succeed later: " + FailureText(why));
  if (keptName) *keptName = name;
  if (FDir->TryLock(kLockName, error)) {
    Prune();
    FDir->Unlock();
  } else if (error != EWOULDBLOCK) {
    // No run can hold the lock either, so nothing is sending: the bounds are kept without it.
    Note(u"the lock " + Name16(kLockName) + u" cannot be taken: " + ErrorText(error));
    Prune();
  }
  return true;
}

std::vector<std::string> TOutbox::ItemNames() const {
  std::vector<std::string> names;
  for (const TPrivateDir::TEntry& e : FDir->List())
    if (EndsWith(e.Name, kItemSuffix) && NameTimeMs(e.Name) >= 0) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  return names;
}

void TOutbox::Prune() {
  const int64_t now = UnixTimeMs();
  struct TKept {
    std::string name;
    int64_t timeMs, size;
  };
  std::vector<TKept> kept;
  int error = 0;
  for (const TPrivateDir::TEntry& e : FDir->List()) {
    if (e.Name.rfind(kTempPrefix, 0) == 0) {
      if (now - e.ModifiedMs > kOutboxStaleTempMs && FDir->Remove(e.Name, error))
        Note(u"removed " + Name16(e.Name) + u", left by a run that stopped while writing it");
      continue;
    }
    const int64_t t = NameTimeMs(e.Name);
    if (t >= 0 && (EndsWith(e.Name, kItemSuffix) || EndsWith(e.Name, kSetAsideSuffix)))
      kept.push_back({e.Name, t, e.Size});
  }
  std::sort(kept.begin(), kept.end(),
            [](const TKept& a, const TKept& b) { return a.name < b.name; });
  int64_t total = 0;
  for (const TKept& k : kept) total += k.size;
  size_t count = kept.size();
  for (const TKept& k : kept) {
    std::u16string why;
    if (EndsWith(k.name, kSetAsideSuffix) && now - k.timeMs > kOutboxMaxAgeMs)
      why = u"older than " + IntToStr(kOutboxMaxAgeMs / 86400000) + u" days";
    else if (count > static_cast<size_t>(kOutboxMaxItems))
      why = u"more than " + IntToStr(kOutboxMaxItems) + u" reports kept";
    else if (total > kOutboxMaxBytes)
      why = u"more than " + IntToStr(kOutboxMaxBytes / (int64_t{1024} * 1024)) + u" MiB kept";
    else
      continue;
    if (!FDir->Remove(k.name, error)) continue;
    Note(u"dropped " + Name16(k.name) + u": " + why);
    --count;
    total -= k.size;
  }
}

void TOutbox::SetAside(const std::string& name, const std::u16string& why) {
  int error = 0;
  const std::string target = name + kSetAsideSuffix;
  if (FDir->Rename(name, target, error))
    Note(u"set aside " + Name16(name) + u" as " + Name16(target) + u": " + why);
  else
    Note(u"could not set aside " + Name16(name) + u": " + ErrorText(error));
}

bool TOutbox::SendRound(const TOutboxSendProc& send, std::vector<std::string>& seen) {
  for (const std::string& name : ItemNames()) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    std::string bytes;
    int error = 0;
    if (!FDir->Read(name, kOutboxMaxBytes, bytes, error)) {
      if (error == ENOENT) continue;  // dropped meanwhile
      SetAside(name, u"unreadable: " + ErrorText(error));
      continue;
    }
    TOutboxItem item;
    if (!ParseOutboxItem(bytes, item)) {
      // Written by a newer program (this one may have been put back in its place): that one
      // can read it again, so it is left as it is, under the bounds like any other.
      if (const int64_t version = OutboxItemVersion(bytes); version > kOutboxItemVersion) {
        Note(u"left " + Name16(name) + u" alone: format version " + IntToStr(version) +
             u", of a newer program");
        continue;
      }
      SetAside(name, u"not a whole outbox item");
      continue;
    }
    bytes.clear();
    bytes.shrink_to_fit();
    if (PastAge(item, UnixTimeMs())) {
      FDir->Remove(name, error);
      Note(u"dropped " + Name16(name) + u": older than " + IntToStr(kOutboxMaxAgeMs / 86400000) +
           u" days, and tried " + IntToStr(item.Attempts) + u" times");
      continue;
    }
    Note(u"retrying " + Name16(name) + u", kept after " + IntToStr(item.Attempts) +
         (item.Attempts == 1 ? u" attempt" : u" attempts") + u", last: " + item.LastFailureClass +
         u": " + item.LastFailure);
    TStrings lines;
    lines.SetText(item.ReportText);
    item.ReportText.clear();
    const int64_t attemptMs = UnixTimeMs();
    const TMailSendResult result = send(OutboxDate(item.FirstAttemptMs), item.MessageId, lines);
    switch (result.Outcome) {
      case TMailSendOutcome::Accepted:
        FDir->Remove(name, error);
        Note(u"delivered " + Name16(name) + u", removed");
        break;
      case TMailSendOutcome::Permanent:
        FDir->Remove(name, error);
        Note(u"dropped " + Name16(name) + u": refused for good: " + FailureText(result));
        break;
      case TMailSendOutcome::MayPass: {
        // The lines are back in the list: record the attempt with them.
        item.ReportText = lines.HeldText();
        // An item kept before reports had a Message-ID keeps the one its first retry got.
        if (item.MessageId.empty()) item.MessageId = result.MessageId;
        item.Attempts = item.Attempts < INT32_MAX ? item.Attempts + 1 : item.Attempts;
        item.LastAttemptMs = attemptMs;
        item.LastFailureClass = result.FailureClass;
        item.LastFailure =
            result.Failure + (result.MayHaveBeenDelivered ? kMayHaveBeenDelivered : u"");
        // A temporary file of this name can only be left by a sender that died (this run holds
        // the lock): it would stop the rewrite.
        FDir->Remove(kTempPrefix + name, error);
        if (!FDir->WriteDurably(name, kTempPrefix, SerializeOutboxItem(item), error))
          Note(u"could not record the attempt on " + Name16(name) + u": " + ErrorText(error));
        // Refused for itself, this report must not hold back the others; a failure of the
        // connection would meet them all, and ends the run.
        if (result.OfThisMail) {
          Note(u"kept " + Name16(name) + u" after attempt " + IntToStr(item.Attempts) + u": " +
               FailureText(result) + u"; going on with the others");
          break;
        }
        Note(u"kept " + Name16(name) + u" after attempt " + IntToStr(item.Attempts) + u": " +
             FailureText(result) + u"; the others wait for a later run");
        return false;
      }
    }
  }
  return true;
}

void TOutbox::SendAll(const TOutboxSendProc& send, const std::string& notNow) {
  // Nothing kept, the usual state: every run after an accepted report comes here, so it costs
  // one listing and no lock.
  const std::vector<TPrivateDir::TEntry> entries = FDir->List();
  if (std::all_of(entries.begin(), entries.end(),
                  [](const TPrivateDir::TEntry& e) { return e.Name == kLockName; }))
    return;
  std::vector<std::string> seen;
  if (!notNow.empty()) seen.push_back(notNow);
  for (int round = 0; round < kMaxRounds; ++round) {
    int error = 0;
    if (!FDir->TryLock(kLockName, error)) {
      // Without the lock two runs could send the same report, and a report that cannot be
      // removed once accepted (a read-only disk) would go out again on every run.
      if (error == EWOULDBLOCK)
        Note(u"another run is sending the kept reports; left to it");
      else
        Note(u"the lock " + Name16(kLockName) + u" cannot be taken: " + ErrorText(error) +
             u"; the kept reports are not sent");
      return;
    }
    Prune();
    const bool goOn = SendRound(send, seen);
    FDir->Unlock();
    if (!goOn) return;
    // A run that kept its report while this one held the lock left the sending to this one:
    // look again after letting go, or that report would wait for the next run.
    bool fresh = false;
    for (const std::string& name : ItemNames())
      fresh = fresh || std::find(seen.begin(), seen.end(), name) == seen.end();
    if (!fresh) return;
  }
}
