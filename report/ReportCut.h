// SPDX-License-Identifier: MIT
// Fitting a report to the size a server takes: a server that declares its limit in EHLO
// (SIZE, RFC 1870) refuses a larger message only after its last byte, and a refusal for good
// loses the report. A report whose message would not fit goes out cut instead: whole lines from
// its start and from its end, and between them one line that says what was left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/IdGlobal.h"

class TStrings;
class TIdMessage;

// Room left below a server's limit for what the server adds to the message before it counts
// it: its own Received header, which names our EHLO name, the TLS cipher, the login and the
// recipient; headers it supplies (Message-ID, a spam or DKIM header of a filter); and, for
// Postfix, the envelope records (sender, recipient, client attributes) of its queue file, which
// its limit counts too. A stock Postfix adds about 1 KB in all; the rest covers filters and a
// Date header one character longer when the message goes out than when it was measured.
inline constexpr uint64_t kReportCutMargin = 16384;

// The limit a capability line of an EHLO reply declares: n for "SIZE n" (the keyword in any
// case), with n a decimal number above 0. Nothing for another capability, for "SIZE" alone or
// "SIZE 0" (no limit declared), and for a value that is no plain number or too large to be
// one (more than 15 digits): a limit we cannot read is one we do not act on.
std::optional<uint64_t> ParseSizeCapability(std::u16string_view ALine);
// The smallest limit the capability lines declare; nothing when none does.
std::optional<uint64_t> ServerSizeLimit(const TStrings& ACapabilities);

// Bytes of text in UTF-8 as the message writer converts it: an unpaired surrogate becomes
// U+FFFD, three bytes.
uint64_t Utf8Bytes(std::u16string_view AText);
// The body's bytes before base64: every line in UTF-8 followed by CR LF.
uint64_t ReportBodyBytes(const TStrings& ALines);
// What the message weighs between the server's go-ahead and the final ".": the header block of
// AHeaderBytes (every header line with its CR LF), the empty line, and ABodyBytes in base64
// lines of 76 characters, each followed by CR LF.
uint64_t ReportMessageBytes(uint64_t AHeaderBytes, uint64_t ABodyBytes);
// The most body bytes whose message fits in AMessageBytes with the header block given; 0 when
// not even an empty body fits.
uint64_t MaxReportBodyBytes(uint64_t AHeaderBytes, uint64_t AMessageBytes);

// The line put where lines were left out, in Japanese and in English: AOmittedLines lines of
// AOmittedBytes bytes (their UTF-8 and their CR LF), and the server's limit.
std::u16string ReportCutMarker(uint64_t AOmittedLines, uint64_t AOmittedBytes, uint64_t ALimit);

// A cut: the lines kept from the start and from the end of the report, and what it weighs.
struct TReportCut {
  int HeadLines = 0;
  int TailLines = 0;
  int TotalLines = 0;
  uint64_t OmittedBytes = 0;
  uint64_t Limit = 0;
  // The message with the whole report, and with the cut.
  uint64_t WholeMessageBytes = 0;
  uint64_t CutMessageBytes = 0;
  int OmittedLines() const { return TotalLines - HeadLines - TailLines; }
};

// The cut that makes the message of ALines with a header block of AHeaderBytes fit ALimit less
// kReportCutMargin: nothing when it fits already (or the report has no line). A quarter of the
// room goes to lines from the start (what the report is: the program, its version, the fault
// that made it) and the rest to lines from the end (the latest events, where the cause shows);
// room one side cannot use, because its next line is too long, goes to the other. When the
// limit leaves no room for lines, the cut is the marker alone; nothing when even that would not
// make the message smaller. Counts the UTF-8 of the whole report once and, beyond that, only
// of the lines it keeps and of those it stops at (and of none longer than the room).
std::optional<TReportCut> PlanReportCut(const TStrings& ALines, uint64_t AHeaderBytes,
                                        uint64_t ALimit);
// Fills ACut (emptied first) with the lines of APlan: the kept lines of ALines and the marker.
void BuildCutReport(const TStrings& ALines, const TReportCut& APlan, TStrings& ACut);
// The transcript's line for a cut.
std::u16string ReportCutTraceText(const TReportCut& APlan);

// For a server that declares a limit in ACapabilities that AMsg (header and body as they will
// be sent, through a handler that writes text in AHeaderEncoding) would pass: moves the body's
// lines to AWhole and gives AMsg the cut in their place, and returns the cut. Otherwise nothing
// changes. Nothing changes either when it raises (out of memory while the cut is built).
std::optional<TReportCut> CutReportToFit(TIdMessage& AMsg, const TStrings& ACapabilities,
                                         const IIdTextEncoding& AHeaderEncoding, TStrings& AWhole);
