// SPDX-License-Identifier: MIT
// The two ways a report is loaded and sent, for comparing them: held as the UTF-8 it was read in
// (TStrings::HoldsUtf8, the default) and decoded to UTF-16 as it is read (the way before). What
// each gives is taken whole: the failure and its text, the lines, the lines' UTF-16 text, the
// body's size as the SIZE cut counts it, a cut's plan and lines, and every write of the message
// in the DATA phase. The two must be equal in everything but how the lines were held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/SysUtils.h"
#include "mail/IdMessage.h"
#include "mail/IdMessageWriter.h"
#include "platform/TextFileLoad.h"
#include "report/ReportCut.h"
#include "report/Unit_Mail.h"
#include "support/ScriptedIOHandler.h"

struct TReportPathOutcome {
  bool failed = false;
  std::u16string failure;  // the exception's class and text
  bool heldUtf8 = false;
  std::vector<std::u16string> lines;
  std::u16string heldText;
  uint64_t bodyBytes = 0;
  std::string cutPlan;  // the plan for a limit of half the message, as text
  std::vector<std::u16string> cutLines;
  std::vector<std::string> writes;  // the message as the writer wrote it, write by write

  bool operator==(const TReportPathOutcome& o) const {
    return failed == o.failed && failure == o.failure && lines == o.lines &&
           heldText == o.heldText && bodyBytes == o.bodyBytes && cutPlan == o.cutPlan &&
           cutLines == o.cutLines && writes == o.writes;
  }
};

// The message of the report's lines (taken from lines) as the writer sends it.
inline std::vector<std::string> WriteReportMessage(TStrings& lines) {
  auto msg = MakeComponent<TIdMessage>();
  BuildReportMessage(*msg, u"RoZivedu3", u"reports@rozivedu3.example", u"support@rozivedu3.example",
                     u"RoZivedu3バグ報告", u"<0123456789abcdef0123456789abcdef@rozivedu3.example>");
  msg->SetDate(EncodeDateTime(2026, 12, 8, 20, 53, 46, 0));
  msg->Body().TakeLines(lines);
  auto io = MakeComponent<TScriptedIOHandler>();
  io->Open();
  TIdMessageWriter(*io, nullptr).SendMsg(*msg, false);
  return io->writes;
}

// Loads bytes one way (holdUtf8) into a list that held other lines, and takes what follows.
inline TReportPathOutcome RunReportPath(std::string_view bytes, bool holdUtf8) {
  TReportPathOutcome o;
  TStringList list;
  list.SetHoldUtf8(holdUtf8);
  list.Add(u"kept");
  list.Add(u"as it was");
  try {
    list.LoadFromBytes(bytes);
  } catch (const Exception& e) {
    o.failed = true;
    o.failure = std::u16string(e.ClassName()) + u": " + e.Message();
    o.lines = list.Lines();
    return o;
  }
  o.heldUtf8 = list.HoldsUtf8();
  o.lines = list.Lines();
  o.bodyBytes = ReportBodyBytes(list);
  // A limit the message exceeds, for a cut of about half of it.
  const uint64_t limit = kReportCutMargin + 400 + o.bodyBytes * 2 / 3;
  if (const std::optional<TReportCut> plan = PlanReportCut(list, 400, limit)) {
    o.cutPlan = std::to_string(plan->HeadLines) + "/" + std::to_string(plan->TailLines) + "/" +
                std::to_string(plan->TotalLines) + "/" + std::to_string(plan->OmittedBytes) + "/" +
                std::to_string(plan->CutMessageBytes) + "/" +
                std::to_string(plan->WholeMessageBytes);
    TStrings cut;
    BuildCutReport(list, *plan, cut);
    o.cutLines = cut.Lines();
  }
  {
    // Widened in a copy, so that the message below is written from the list as loaded.
    const TStrings copy(list);
    o.heldText = std::u16string(copy.HeldText());
  }
  o.writes = WriteReportMessage(list);
  return o;
}
