// SPDX-License-Identifier: MIT
// The outbox: reports whose submission failed in a way that may pass, kept in the user's state
// directory and sent again later (after the next run's own report, or from the timer), oldest
// first, each once at a time however many runs there are. Bounded in count, age and size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/DateUtils.h"
#include "report/Unit_Mail.h"

class TIdTraceFile;
class TPrivateDir;
class TStrings;
struct TOutboxItem;

// Bounds of the outbox: when one is passed, the oldest reports go first.
inline constexpr int kOutboxMaxItems = 30;
inline constexpr int64_t kOutboxMaxAgeMs = 30LL * 24 * 60 * 60 * 1000;
inline constexpr int64_t kOutboxMaxBytes = 64LL * 1024 * 1024;
// Room an item keeps below the byte bound for the record of later attempts (their count, time
// and failure, at most 500 characters each for class and text), so that recording one never
// takes it past the bound.
inline constexpr int64_t kOutboxItemRecordRoom = 4096;
// An item is dropped for its age only once it has been tried this many times (the first attempt
// included), the last of them already past the age bound: the clock may have been behind when it
// was kept (a machine without a battery-backed clock, offline before its time is set, is exactly
// where reports are kept), and one run's view of its age cannot be trusted alone.
inline constexpr int32_t kOutboxAgeAttempts = 4;
// A temporary file older than this was left by a run that died while writing it.
inline constexpr int64_t kOutboxStaleTempMs = 10LL * 60 * 1000;

// The one argument that makes a run send the outbox instead of a report (the timer's entry).
// Not the report token, so that the editor's command line keeps its meaning for every path.
inline constexpr char16_t kOutboxEntryArgument[] = u"--send-outbox";

// The local date-time of a Unix time in ms, as the mail's Date takes it.
TDateTime OutboxDate(int64_t unixMs);

// Sends one kept report: its first attempt's date and Message-ID (empty for an item kept before
// reports had one: the result then tells the new one) and its lines (taken on success, held
// again on failure).
using TOutboxSendProc =
    std::function<TMailSendResult(TDateTime ADate, const std::u16string& AMsgId, TStrings& ALines)>;

class TOutbox {
 public:
  // The user's outbox: $XDG_STATE_HOME/davozavev/outbox ($XDG_STATE_HOME only when absolute),
  // else $HOME/.local/state/davozavev/outbox. Create makes what is missing. Null, with the
  // reason in the trace, where no private outbox can be had (no home, a link or a directory of
  // another user in the way, a read-only disk) or, without create, where there is none yet.
  static std::unique_ptr<TOutbox> OpenForUser(bool create, TIdTraceFile* trace);
  // The outbox under stateDir (stateDir/davozavev/outbox); the same rules.
  static std::unique_ptr<TOutbox> OpenAt(const std::string& stateDir, bool create,
                                         TIdTraceFile* trace);
  ~TOutbox();

  // Keeps a report whose first attempt (at firstAttemptMs, with the Message-ID why tells) failed
  // as why says, then brings the outbox back within its bounds (the oldest go first), so that
  // they hold also where the outbox is never sent. False when it could not be kept (the reason
  // goes to the trace). Writing needs no lock: items have names of their own; only a run that
  // holds the lock sends or removes them (a run sending at the time prunes before its next
  // round).
  // keptName, when given, receives the item's name.
  bool Keep(int64_t firstAttemptMs, const TStrings& lines, const TMailSendResult& why,
            std::string* keptName = nullptr);

  // Sends the kept reports oldest first, until one fails in a way that may pass: removes each
  // that is accepted or refused for good, records the attempt on the one that failed, sets
  // aside what cannot be read. Does nothing but note it when another run is sending them.
  // notNow names an item not to try in this run (the one its own report was just kept as).
  void SendAll(const TOutboxSendProc& send, const std::string& notNow = {});

 private:
  TOutbox(std::unique_ptr<TPrivateDir> dir, TIdTraceFile* trace);
  void Note(const std::u16string& text) const;
  // Removes stale temporary files and what is past the bounds (the age bound only for items
  // set aside; a kept report's age is judged when it is read, see kOutboxAgeAttempts).
  void Prune();
  void SetAside(const std::string& name, const std::u16string& why);
  // One round under the lock; false when a failure that may pass ended it.
  bool SendRound(const TOutboxSendProc& send, std::vector<std::string>& seen);
  std::vector<std::string> ItemNames() const;

  std::unique_ptr<TPrivateDir> FDir;
  TIdTraceFile* FTrace;
};
