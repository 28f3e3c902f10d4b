// SPDX-License-Identifier: MIT
// Local time and the system locale for message headers: date-time values in days since
// 1899-12-30 (fraction = time of day), the zone offset in force now, and the locale's language.
#pragma once

#include <cstdint>
#include <string>

// Days since 1899-12-30 00:00; the fraction is the time of day. Local time unless stated.
using TDateTime = double;

struct TDateTimeParts {
  int Year = 0, Month = 0, Day = 0;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int DayOfWeek = 0;  // 0 = Sunday
};

// Splits a value into calendar date and time of day, rounded to the millisecond.
TDateTimeParts DecodeDateTime(TDateTime value);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond);

// The current local time.
TDateTime Now();
// Seconds that local time is ahead of UTC at this moment, daylight saving included; follows
// changes of TZ made while the process runs.
int32_t LocalUtcOffsetSeconds();

// Language and territory of the system locale ("ja_JP", "zh_TW", "C"), taken from LC_ALL,
// LC_CTYPE and LANG in that order of precedence, without charset or modifier.
std::string SystemLocaleName();
