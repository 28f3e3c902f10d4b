// SPDX-License-Identifier: MIT
// Local time through the C library's time-zone rules; the locale name from the environment, so
// that it does not depend on which locales are installed.
#include "platform/DateUtils.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace {

using namespace std::chrono;

constexpr int64_t kMsPerDay = 86400000;
// Day zero of TDateTime; a value of 1.0 is 1899-12-31 00:00.
const sys_days kEpoch = sys_days(year{1899} / December / 30);

}  // namespace

TDateTimeParts DecodeDateTime(TDateTime value) {
  const int64_t totalMs = std::llround(value * static_cast<double>(kMsPerDay));
  int64_t dayCount = totalMs / kMsPerDay;
  int64_t ms = totalMs % kMsPerDay;
  // Division truncates toward zero, so a negative total is moved back a day: -0.25 gives totalMs
  // -21600000, dayCount 0 and ms -21600000, then ms 64800000 and dayCount -1, which is 1899-12-29
  // 18:00.
  if (ms < 0) {
    ms += kMsPerDay;
    --dayCount;
  }
  const sys_days d = kEpoch + days{dayCount};
  const year_month_day ymd{d};
  TDateTimeParts r;
  r.Year = static_cast<int>(ymd.year());
  r.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  r.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  // c_encoding numbers Sunday 0, as DayOfWeek expects.
  r.DayOfWeek = static_cast<int>(weekday{d}.c_encoding());
  r.Hour = static_cast<int>(ms / 3600000);
  r.Minute = static_cast<int>(ms / 60000 % 60);
  r.Second = static_cast<int>(ms / 1000 % 60);
  r.Millisecond = static_cast<int>(ms % 1000);
  return r;
}

TDateTime EncodeDateTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  const sys_days day =
      sys_days(year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d));
  // Whole days before the epoch are negative; for 1900-01-01 12:00 this is 2 days plus a half-day
  // fraction, 2.5.
  const double dayCount = static_cast<double>((day - kEpoch).count());
  return dayCount + (((h * 60.0 + mi) * 60.0 + s) * 1000.0 + ms) / static_cast<double>(kMsPerDay);
}

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Rereads TZ so that a change made while the process runs is followed.
  tzset();
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // tm counts years from 1900 and months from 0; nanoseconds are truncated to milliseconds.
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

int32_t LocalUtcOffsetSeconds() {
  const time_t now = time(nullptr);
  tzset();
  tm local{};
  localtime_r(&now, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

std::string SystemLocaleName() {
  std::string name;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      name = v;
      break;
    }
  }
  if (name.empty()) return "C";
  // Drops the charset and modifier: "ja_JP.UTF-8" and "de_DE@euro" give "ja_JP" and "de_DE"; a
  // name with neither is kept whole.
  return name.substr(0, name.find_first_of(".@"));
}
