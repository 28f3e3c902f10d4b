// SPDX-License-Identifier: MIT
// The Message-ID of a report: fixed at the report's first attempt and kept with it, so that every
// later attempt, and a duplicate that a lost final reply may cause, carries the same one (mail
// readers fold duplicates by it, and some receivers refuse mail without one).
#pragma once

#include <string>
#include <string_view>

// Bits of randomness in the left part of a report's Message-ID.
inline constexpr int kReportMessageIdRandomBits = 128;

// A new Message-ID, "<left@domain>": left is 128 random bits in lower-case hex, domain the part
// of AAccount after its last "@" (so that the id lies in the sender's own name space). Nothing
// in it tells of the machine, the user, the process or the time. Empty when the system has no
// randomness to give, so that no two reports can share an id; the mail then goes without one.
std::u16string NewReportMessageId(std::u16string_view AAccount);

// Whether AId is what NewReportMessageId makes: "<" hex "@" a dot-separated domain ">", no
// blanks or control characters; an outbox item with anything else in its place is damaged.
bool IsReportMessageId(std::u16string_view AId);
